/*
 * Models how the core takes exceptions: what is pending, what is active, what may preempt, and
 * where faults and waits lead. Handlers are plain calls through the vector table, nested on the
 * caller's stack. take_pending starts the interrupts, and runs after core bus accesses, core
 * register writes and waits, and between the steps of spend_cycles. active_ is a stack with the
 * innermost exception last; its priorities and the mask registers decide what may preempt. A state
 * the core cannot go on from ends in the stop handler, which must not return.
 */
#include "sim/cpu.h"

#include "system/blocks.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

constexpr int kThreadLevel = 256; // below every configurable priority

// Fault status bits (CFSR, HFSR).
constexpr uint32_t kHfsrForced = 1u << 30;
constexpr uint32_t kHfsrDebugEvent = 1u << 31;

// SHCSR enable bits of the configurable faults.
constexpr uint32_t kShcsrMemFaultEnable = 1u << 16;
constexpr uint32_t kShcsrBusFaultEnable = 1u << 17;
constexpr uint32_t kShcsrUsageFaultEnable = 1u << 18;
constexpr uint32_t kShcsrSecureFaultEnable = 1u << 19;

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------

Cpu::Cpu(Clock& clock, Bus& bus)
    : clock_(clock), bus_(bus), scs_(std::make_unique<system::SystemControlSpace>(*this, clock)),
      dwt_(std::make_unique<system::Dwt>(clock, scs_->debug())) {
    // Bus::read and Bus::write call this but the master accesses do not, so an interrupt pended by
    // a master's transfer waits for the next call of take_pending.
    bus_.set_after_access([this] {
        note_activity();
        take_pending();
    });
}

Cpu::~Cpu() = default;

// The bus keeps plain pointers to these two blocks, which this Cpu owns, so no access may reach
// them once it is destroyed.
void Cpu::attach_system_peripherals() {
    bus_.attach(stm32u5::address::SCS, kSystemBlockSize, *scs_);
    bus_.attach(stm32u5::address::DWT, kSystemBlockSize, *dwt_);
}

bool Cpu::debugger_attached() const {
    return scs_->debug().debugger_attached();
}

void Cpu::attach_debugger(bool attached) {
    scs_->debug().attach_debugger(attached);
}

const std::array<Cpu::MpuRegion, 8>& Cpu::mpu_regions() const {
    return scs_->mpu().regions();
}

uint32_t Cpu::mpu_ctrl() const {
    return scs_->mpu().ctrl();
}

uint32_t Cpu::mpu_mair(int index) const {
    return scs_->mpu().mair(index);
}

uint32_t Cpu::cycle_count() const {
    return dwt_->cycle_count();
}

// Never returns to the caller: the handler has to leave some other way, such as by throwing.
// Callers rely on this; run_exception would otherwise go on to call a missing vector.
void Cpu::stop(CoreStop why, const std::string& detail) {
    if (!stop_) {
        throw std::logic_error("core stopped without a stop handler: " + detail);
    }
    stop_(why, detail);
    throw std::logic_error("stop handler returned");
}

// --- Priorities ---------------------------------------------------------------------------

int Cpu::priority(uint32_t n) const {
    // Lower values are more urgent. The fixed priorities are negative, so the level 0 that PRIMASK
    // sets does not hold them back.
    switch (n) {
    case exception::Reset:
        return -4;
    case exception::Nmi:
        return -2;
    case exception::HardFault:
        return -1;
    default:
        break;
    }
    if (n >= exception::FirstIrq) {
        return irq_priority_[n - exception::FirstIrq];
    }
    return system_priority_[n];
}

int Cpu::group_priority(int value) const {
    if (value < 0) {
        return value;
    }
    // The group bits alone decide preemption. With priority group 4 the mask is 0xE0, so 0x60 and
    // 0x70 both give 0x60 and neither preempts the other. With group 7 the mask is 0 and all
    // configurable priorities are equal.
    const uint32_t group_mask = (0xFFu << (priority_group() + 1)) & 0xFFu;
    return int(uint32_t(value) & group_mask);
}

int Cpu::mask_priority() const {
    int level = kThreadLevel;
    // A BASEPRI of 0 means no masking, not a mask at level 0.
    if (basepri_ != 0) {
        level = std::min(level, group_priority(int(basepri_)));
    }
    if (primask_ & 1u) {
        level = std::min(level, 0);
    }
    return level;
}

int Cpu::execution_priority() const {
    int level = mask_priority();
    for (uint32_t n : active_) {
        // The most urgent level wins, so an active handler at 0x20 outweighs a BASEPRI of 0x40.
        level = std::min(level, group_priority(priority(n)));
    }
    return level;
}

bool Cpu::irq_enabled(uint32_t irq) const {
    return irq < kIrqCount && irq_enabled_[irq];
}

// The pending exception that would be taken next (or -1), ignoring the masks.
int Cpu::pending_to_take() const {
    int best = -1;
    // One past thread level, so the first candidate is always accepted.
    int best_priority = kThreadLevel + 1;
    // Only the pending bits are visited: this runs after every bus access while anything is
    // pending, such as a PendSV held back by a critical section.
    for (size_t n = pending_._Find_first(); n < kExceptionCount; n = pending_._Find_next(n)) {
        // A disabled interrupt keeps its pending bit and becomes a candidate once it is enabled.
        if (n >= exception::FirstIrq && !irq_enabled_[n - exception::FirstIrq]) {
            continue;
        }
        const int p = priority(n);
        // Bits are visited in rising order and the comparison is strict, so on a tie the lower
        // exception number wins. The full priority counts here, including the bits that
        // group_priority drops.
        if (p < best_priority) {
            best = int(n);
            best_priority = p;
        }
    }
    return best;
}

// --- Exceptions ---------------------------------------------------------------------------

void Cpu::set_pending(uint32_t n) {
    if (n == 0 || n >= kExceptionCount) {
        throw std::logic_error("no exception number " + std::to_string(n));
    }
    pending_[n] = true;
}

void Cpu::clear_pending(uint32_t n) {
    if (n < kExceptionCount) {
        // While the input is still asserted the interrupt stays pending; set_irq_level has to
        // lower the line first.
        pending_[n] = asserted_[n];
    }
}

void Cpu::set_irq_level(uint32_t irq, bool asserted) {
    const uint32_t n = exception::FirstIrq + irq;
    if (n >= kExceptionCount) {
        throw std::logic_error("no interrupt line " + std::to_string(irq));
    }
    asserted_[n] = asserted;
    // Lowering the line does not withdraw an interrupt already pended, so a short pulse is still
    // taken.
    if (asserted) {
        pending_[n] = true;
    }
}

bool Cpu::is_pending(uint32_t n) const {
    return n < kExceptionCount && pending_[n];
}

bool Cpu::is_active(uint32_t n) const {
    return std::find(active_.begin(), active_.end(), n) != active_.end();
}

void Cpu::set_vector_table(const MorvikVector* table, uint32_t count) {
    vectors_ = table;
    vector_count_ = count;
}

void Cpu::run_exception(uint32_t n) {
    // Cleared before the handler runs, so a request that arrives during it pends another run.
    pending_[n] = false;
    // The table is used only while VTOR still equals image_vtor_; with any other value the
    // exception counts as having no vector.
    if (vtor_ != image_vtor_ || !vectors_ || n >= vector_count_ || !vectors_[n]) {
        stop(CoreStop::Lockup,
             "exception " + std::to_string(n) + " taken with no vector (VTOR " + hex(vtor_) + ")");
    }
    // Pushed before the call, so that execution_priority includes this exception and keeps equal
    // or less urgent ones from nesting inside it.
    active_.push_back(n);
    ++stats_.exceptions_taken;
    vectors_[n]();
    // A context switch may have happened inside: the innermost active exception is ours
    // again by the time this thread runs (see exception_return).
    if (!active_.empty()) {
        leave_exception();
    }
}

// An input still asserted at the handler's return pends its interrupt again.
void Cpu::leave_exception() {
    const uint32_t n = active_.back();
    active_.pop_back();
    if (asserted_[n]) {
        pending_[n] = true;
    }
}

void Cpu::take_pending() {
    // Runs after every bus access: most of the time nothing is pending at all.
    while (pending_.any()) {
        // Chosen afresh on each pass, since a handler can pend, enable or mask others. If the best
        // candidate cannot preempt, no other can.
        const int next = pending_to_take();
        // Equal groups do not preempt: at level 0x40 a pending 0x40 waits, while a pending 0x20
        // runs.
        if (next < 0 || group_priority(priority(uint32_t(next))) >= execution_priority()) {
            return;
        }
        run_exception(uint32_t(next));
    }
}

// Ends the innermost exception before its vector call has returned. Nothing pending is taken here;
// that is left to the next take_pending.
void Cpu::exception_return() {
    if (active_.empty()) {
        throw std::logic_error("exception return in thread mode");
    }
    leave_exception();
}

void Cpu::raise_fault(uint32_t n, const FaultInfo& info) {
    // The handler may wait on peripherals (the log port) even when raised from an event.
    Clock::ImageInsideEvent inside(clock_);
    // Status and address are recorded before the handler runs, so it can read them. The bits are
    // added to those already set, and an address register keeps its old value when the fault has
    // no valid address.
    cfsr_ |= info.cfsr_bits;
    hfsr_ |= info.hfsr_bits;
    if (info.address_valid) {
        (n == exception::BusFault ? bfar_ : mmfar_) = info.address;
    }
    uint32_t enable = 0;
    switch (n) {
    case exception::MemManage:
        enable = kShcsrMemFaultEnable;
        break;
    case exception::BusFault:
        enable = kShcsrBusFaultEnable;
        break;
    case exception::UsageFault:
        enable = kShcsrUsageFaultEnable;
        break;
    case exception::SecureFault:
        enable = kShcsrSecureFaultEnable;
        break;
    default:
        break;
    }
    // An exception with no enable bit, such as HardFault, leaves enable at 0 and counts as
    // enabled.
    const bool enabled = enable == 0 || (shcsr_ & enable);
    uint32_t target = n;
    // A fault that is disabled or cannot preempt becomes a HardFault. A BusFault at 0x40 raised
    // inside a handler at 0x40 escalates, as does any configurable fault raised with PRIMASK set.
    if (n != exception::HardFault &&
        (!enabled || group_priority(priority(n)) >= execution_priority())) {
        target = exception::HardFault;
        hfsr_ |= kHfsrForced;
    }
    // With a HardFault or NMI already active, not even HardFault can preempt.
    if (target == exception::HardFault && execution_priority() <= priority(exception::HardFault)) {
        stop(CoreStop::Lockup, "fault while handling a fault (lockup)");
    }
    run_exception(target);
    // Returning would run the faulting instruction again, which faults again for ever.
    stop(CoreStop::Lockup, "fault handler returned to the faulting code");
}

// --- The image's core instructions ----------------------------------------------------------

uint32_t Cpu::get_core_register(MorvikCoreRegister reg) const {
    switch (reg) {
    case MorvikCoreRegisterPrimask:
        return primask_;
    case MorvikCoreRegisterBasepri:
        return basepri_;
    case MorvikCoreRegisterIpsr:
        return ipsr();
    case MorvikCoreRegisterControl:
        return control_;
    case MorvikCoreRegisterMsp:
        return msp_;
    case MorvikCoreRegisterPsp:
        return psp_;
    }
    return 0;
}

void Cpu::set_core_register(MorvikCoreRegister reg, uint32_t value) {
    note_activity();
    switch (reg) {
    case MorvikCoreRegisterPrimask:
        primask_ = value & 1u;
        break;
    case MorvikCoreRegisterBasepri:
        // Only the upper four bits are kept: 0x5F is stored as 0x50, and 0x0F becomes 0, which
        // turns the masking off.
        basepri_ = value & 0xF0u;
        break;
    case MorvikCoreRegisterIpsr:
        break;
    case MorvikCoreRegisterControl:
        control_ = value & 7u;
        break;
    case MorvikCoreRegisterMsp:
        msp_ = value;
        break;
    case MorvikCoreRegisterPsp:
        psp_ = value;
        break;
    }
    // A lowered mask can release an interrupt held back until now, and its handler then runs
    // before this call returns.
    take_pending();
}

void Cpu::wait_for_interrupt() {
    ++stats_.waits_for_interrupt;
    const bool masked = (primask_ & 1u) != 0;
    // Two masked waits in a row with no activity between them mean the image is only looping on
    // the wait, so the core is reported as halted.
    if (masked && last_wait_masked_ && !activity_) {
        stop(CoreStop::Halted, "waiting for interrupts with interrupts masked");
    }
    last_wait_masked_ = masked;
    activity_ = false;
    // WFI wakes on any pending exception that would preempt were PRIMASK clear.
    auto wakes = [this] {
        const int next = pending_to_take();
        if (next < 0) {
            return false;
        }
        // execution_priority would count PRIMASK, so the level is built again here without it.
        int level = kThreadLevel;
        if (basepri_ != 0) {
            level = group_priority(int(basepri_));
        }
        for (uint32_t n : active_) {
            level = std::min(level, group_priority(priority(n)));
        }
        return group_priority(priority(uint32_t(next))) < level;
    };
    while (!wakes()) {
        // Time jumps from event to event, since only an event can pend something during the wait.
        // With none left, the wait could not end.
        if (!clock_.advance_to_next_event()) {
            if (masked) {
                stop(CoreStop::Halted, "waiting for interrupts with interrupts masked");
            }
            stop(CoreStop::Asleep,
                 "waiting for an interrupt with nothing scheduled to wake the core");
        }
    }
    // With PRIMASK set, a configurable interrupt ends the wait but stays pending until the mask is
    // cleared.
    take_pending();
}

// Without a debugger the breakpoint goes straight to HardFault, marked as a debug event and not as
// an escalated fault.
void Cpu::breakpoint(uint32_t immediate) {
    if (debugger_attached()) {
        stop(CoreStop::Breakpoint, "breakpoint #" + std::to_string(immediate));
    }
    raise_fault(exception::HardFault, {.hfsr_bits = kHfsrDebugEvent});
}

// The code runs on while time passes: an interrupt that falls due in between is taken when it
// falls due, and the rest of the cycles are spent after it.
void Cpu::spend_cycles(uint32_t cycles) {
    Cycles left = cycles;
    while (left > 0) {
        const auto next = clock_.next_event_time();
        // Each step ends at the next event: 100 cycles with an event 30 away are spent as 30 and
        // then 70. An event already due sets no limit, so a step is never 0.
        const Cycles step =
            next && *next > clock_.now() ? std::min<Cycles>(left, *next - clock_.now()) : left;
        clock_.advance(step);
        left -= step;
        take_pending();
    }
}

} // namespace sim
