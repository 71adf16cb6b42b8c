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

} // namespace

bool SysTick::holds(uint32_t offset) {
    return offset >= kFirst && offset < kEnd;
}

uint32_t SysTick::read_word(uint32_t offset) {
    Cpu& c = cpu_;
    switch (offset) {
    case at(offsetof(R, CTRL)): {
        const uint32_t value = c.systick_ctrl_;
        c.systick_ctrl_ &= ~ctrl::COUNTFLAG.mask; // clears on read
        return value;
    }
    case at(offsetof(R, LOAD)):
        return c.systick_load_;
    case at(offsetof(R, VAL)):
        return c.systick_current();
    case at(offsetof(R, CALIB)):
        return kCalib;
    default:
        return 0;
    }
}

void SysTick::write_word(uint32_t offset, uint32_t value) {
    Cpu& c = cpu_;
    switch (offset) {
    case at(offsetof(R, CTRL)):
        c.systick_write_ctrl(value);
        return;
    case at(offsetof(R, LOAD)):
        c.systick_load_ = value & kReloadMask;
        return;
    case at(offsetof(R, VAL)):
        // Any write clears the counter and COUNTFLAG; counting restarts from the reload.
        c.systick_ctrl_ &= ~ctrl::COUNTFLAG.mask;
        c.systick_schedule();
        return;
    default:
        return;
    }
}

} // namespace sim::system

namespace sim {

namespace {
namespace ctrl = stm32u5::systick::ctrl;
constexpr uint32_t kControlBits = ctrl::ENABLE | ctrl::TICKINT | ctrl::CLKSOURCE;

Cycles divider_of(uint32_t control) {
    return (control & ctrl::CLKSOURCE) ? 1 : 8;
}
} // namespace

void Cpu::systick_write_ctrl(uint32_t value) {
    const bool was_enabled = systick_ctrl_ & ctrl::ENABLE;
    systick_ctrl_ = (systick_ctrl_ & ctrl::COUNTFLAG) | (value & kControlBits);
    const bool enabled = systick_ctrl_ & ctrl::ENABLE;
    if (enabled && !was_enabled) {
        systick_schedule();
    } else if (!enabled && systick_event_) {
        clock_.cancel(systick_event_);
        systick_event_ = 0;
    }
}

void Cpu::systick_schedule() {
    if (systick_event_) {
        clock_.cancel(systick_event_);
        systick_event_ = 0;
    }
    systick_period_start_ = clock_.now();
    if (!(systick_ctrl_ & ctrl::ENABLE) || systick_load_ == 0) {
        return;
    }
    systick_event_ = clock_.schedule((Cycles(systick_load_) + 1) * divider_of(systick_ctrl_),
                                     [this] { systick_wrap(); }, "SysTick");
}

uint32_t Cpu::systick_current() const {
    if (!(systick_ctrl_ & ctrl::ENABLE) || systick_load_ == 0) {
        return 0;
    }
    const Cycles elapsed = (clock_.now() - systick_period_start_) / divider_of(systick_ctrl_);
    return uint32_t(systick_load_ - elapsed % (Cycles(systick_load_) + 1));
}

void Cpu::systick_wrap() {
    systick_event_ = 0;
    systick_ctrl_ |= ctrl::COUNTFLAG;
    if (systick_ctrl_ & ctrl::TICKINT) {
        pending_[exception::SysTick] = true;
    }
    systick_schedule();
}

} // namespace sim
