// SysTick: the core's 24-bit down-counter, on the core clock or the core clock / 8, raising
// its exception at every wrap when asked to.
#include "stm32u5/nvic.h"

#include <cstddef>

#include "blocks.h"

namespace sim::system {

namespace {

namespace systick = stm32u5::systick;
using R = systick::Registers;
namespace ctrl = systick::ctrl;

constexpr uint32_t kFirst = scs_offset(systick::Base);
constexpr uint32_t kEnd = kFirst + sizeof(R);
constexpr uint32_t at(size_t offset) {
    return kFirst + uint32_t(offset);
}
constexpr uint32_t kCalib = 0x40000000u | 39999u; // no reference clock skew; 10 ms at 4 MHz
constexpr uint32_t kReloadMask = 0x00FFFFFFu;
constexpr uint32_t kControlBits = ctrl::ENABLE | ctrl::TICKINT | ctrl::CLKSOURCE;

Cycles divider_of(uint32_t control) {
    return (control & ctrl::CLKSOURCE) ? 1 : 8;
}

} // namespace

bool SysTick::holds(uint32_t offset) {
    return offset >= kFirst && offset < kEnd;
}

uint32_t SysTick::read_word(uint32_t offset) {
    switch (offset) {
    case at(offsetof(R, CTRL)): {
        // Copied before the flag is cleared, so one read reports the wrap and the next one does
        // not.
        const uint32_t value = ctrl_;
        ctrl_ &= ~ctrl::COUNTFLAG.mask; // clears on read
        return value;
    }
    case at(offsetof(R, LOAD)):
        return load_;
    case at(offsetof(R, VAL)):
        return current();
    case at(offsetof(R, CALIB)):
        return kCalib;
    default:
        return 0;
    }
}

void SysTick::write_word(uint32_t offset, uint32_t value) {
    switch (offset) {
    case at(offsetof(R, CTRL)):
        write_ctrl(value);
        return;
    case at(offsetof(R, LOAD)):
        // The event already scheduled keeps its time; schedule() uses the new reload when it next
        // runs.
        load_ = value & kReloadMask;
        return;
    case at(offsetof(R, VAL)):
        // Any write clears the counter and COUNTFLAG; counting restarts from the reload.
        ctrl_ &= ~ctrl::COUNTFLAG.mask;
        schedule();
        return;
    default:
        return;
    }
}

void SysTick::write_ctrl(uint32_t value) {
    const bool was_enabled = ctrl_ & ctrl::ENABLE;
    ctrl_ = (ctrl_ & ctrl::COUNTFLAG) | (value & kControlBits);
    const bool enabled = ctrl_ & ctrl::ENABLE;
    // Only the change from off to on starts a period, so writing CTRL again while the counter runs
    // does not restart it.
    if (enabled && !was_enabled) {
        schedule();
    } else if (!enabled && event_) {
        clock_.cancel(event_);
        event_ = 0;
    }
}

void SysTick::schedule() {
    // Dropping the old event first keeps at most one wrap outstanding; an event_ of 0 means there
    // is none.
    if (event_) {
        clock_.cancel(event_);
        event_ = 0;
    }
    period_start_ = clock_.now();
    if (!(ctrl_ & ctrl::ENABLE) || load_ == 0) {
        return;
    }
    // Counting from the reload down through zero takes one tick more than load_: a reload of 3999
    // lasts 4000 cycles on the core clock and 32000 with the divider of 8.
    event_ =
        clock_.schedule((Cycles(load_) + 1) * divider_of(ctrl_), [this] { wrap(); }, "SysTick");
}

uint32_t SysTick::current() const {
    if (!(ctrl_ & ctrl::ENABLE) || load_ == 0) {
        return 0;
    }
    const Cycles elapsed = (clock_.now() - period_start_) / divider_of(ctrl_);
    // The remainder keeps the result between 0 and load_ even if the clock is past the end of the
    // period before wrap() has run. With a reload of 9 and 13 ticks elapsed it is 9 - 3 = 6.
    return uint32_t(load_ - elapsed % (Cycles(load_) + 1));
}

void SysTick::wrap() {
    // This event has already fired, so its id is forgotten before schedule() could try to cancel
    // it.
    event_ = 0;
    // The flag is set with or without TICKINT, so software can poll for the wrap without the
    // exception.
    ctrl_ |= ctrl::COUNTFLAG;
    if (ctrl_ & ctrl::TICKINT) {
        cpu_.set_pending(exception::SysTick);
    }
    schedule();
}

} // namespace sim::system
