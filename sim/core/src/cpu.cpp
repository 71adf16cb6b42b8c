#include "sim/cpu.h"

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

// Byte `index` of a word.
uint8_t byte_of(uint32_t word, uint32_t index) {
    return uint8_t(word >> (index * 8));
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace

// The system control space at 0xE000E000: SysTick, NVIC, SCB, MPU, debug control.
class Cpu::SystemControlSpace : public Peripheral {
  public:
    explicit SystemControlSpace(Cpu& cpu) : cpu_(cpu) {}
    std::string_view name() const override { return "SCS"; }

    uint32_t read(uint32_t offset, uint32_t size) override {
        // Byte-addressable arrays (interrupt priorities, handler priorities).
        if (is_byte_array(offset)) {
            uint32_t value = 0;
            for (uint32_t i = 0; i < size; ++i) {
                value |= uint32_t(read_byte(offset + i)) << (i * 8);
            }
            return value;
        }
        const uint32_t word = read_word(offset & ~3u);
        const uint32_t shift = (offset & 3u) * 8;
        return size >= 4 ? word : (word >> shift) & ((1u << (size * 8)) - 1);
    }

    void write(uint32_t offset, uint32_t value, uint32_t size) override {
        if (is_byte_array(offset)) {
            for (uint32_t i = 0; i < size; ++i) {
                write_byte(offset + i, byte_of(value, i));
            }
            return;
        }
        const uint32_t aligned = offset & ~3u;
        const uint32_t shift = (offset & 3u) * 8;
        // Narrow writes to the fault status register clear only their own lanes.
        if (aligned == 0xD28 && size < 4) {
            value <<= shift;
        }
        write_word(aligned, value);
    }

  private:
    static bool is_byte_array(uint32_t offset) {
        return (offset >= 0x400 && offset < 0x400 + kIrqCount) ||
               (offset >= 0xD18 && offset < 0xD24);
    }

    uint8_t read_byte(uint32_t offset) const {
        if (offset >= 0xD18) {
            return cpu_.system_priority_[4 + (offset - 0xD18)];
        }
        return cpu_.irq_priority_[offset - 0x400];
    }

    void write_byte(uint32_t offset, uint8_t value) {
        const uint8_t implemented = uint8_t(value & 0xF0);
        if (offset >= 0xD18) {
            const uint32_t number = 4 + (offset - 0xD18);
            // Priorities of reserved slots read as zero.
            if (number == 4 || number == 5 || number == 6 || number == 7 || number == 11 ||
                number == 12 || number == 14 || number == 15) {
                cpu_.system_priority_[number] = implemented;
            }
        } else {
            cpu_.irq_priority_[offset - 0x400] = implemented;
        }
        cpu_.take_pending();
    }

    uint32_t nvic_bits(uint32_t offset, uint32_t first) const {
        const uint32_t group = (offset - first) / 4;
        uint32_t bits = 0;
        for (uint32_t bit = 0; bit < 32; ++bit) {
            const uint32_t irq = group * 32 + bit;
            if (irq >= kIrqCount) {
                break;
            }
            bool set = false;
            switch (first) {
            case 0x100:
            case 0x180:
                set = cpu_.irq_enabled_[irq];
                break;
            case 0x200:
            case 0x280:
                set = cpu_.pending_[exception::FirstIrq + irq];
                break;
            case 0x300:
                set = cpu_.is_active(exception::FirstIrq + irq);
                break;
            }
            bits |= set ? (1u << bit) : 0;
        }
        return bits;
    }

    void nvic_write(uint32_t offset, uint32_t first, uint32_t value) {
        const uint32_t group = (offset - first) / 4;
        for (uint32_t bit = 0; bit < 32; ++bit) {
            const uint32_t irq = group * 32 + bit;
            if (irq >= kIrqCount || !(value & (1u << bit))) {
                continue;
            }
            switch (first) {
            case 0x100:
                cpu_.irq_enabled_[irq] = true;
                break;
            case 0x180:
                cpu_.irq_enabled_[irq] = false;
                break;
            case 0x200:
                cpu_.pending_[exception::FirstIrq + irq] = true;
                break;
            case 0x280:
                cpu_.pending_[exception::FirstIrq + irq] = false;
                break;
            }
        }
        cpu_.take_pending();
    }

    uint32_t read_word(uint32_t offset) {
        Cpu& c = cpu_;
        if (offset >= 0x100 && offset < 0x140)
            return nvic_bits(offset, 0x100);
        if (offset >= 0x180 && offset < 0x1C0)
            return nvic_bits(offset, 0x180);
        if (offset >= 0x200 && offset < 0x240)
            return nvic_bits(offset, 0x200);
        if (offset >= 0x280 && offset < 0x2C0)
            return nvic_bits(offset, 0x280);
        if (offset >= 0x300 && offset < 0x340)
            return nvic_bits(offset, 0x300);
        switch (offset) {
        case 0x004:
            return (kIrqCount + 31) / 32 - 1; // ICTR
        case 0x010: {
            const uint32_t value = c.systick_ctrl_;
            c.systick_ctrl_ &= ~(1u << 16); // COUNTFLAG clears on read
            return value;
        }
        case 0x014:
            return c.systick_load_;
        case 0x018:
            return c.systick_current();
        case 0x01C:
            return 0x40000000u | 39999u; // no reference clock skew; 10 ms at 4 MHz
        case 0xD00:
            return 0x410FD214; // Cortex-M33 r0p4
        case 0xD04:
            return icsr();
        case 0xD08:
            return c.vtor_;
        case 0xD0C:
            return 0xFA050000u | (c.aircr_ & 0x0700u);
        case 0xD10:
            return c.scr_;
        case 0xD14:
            return c.ccr_;
        case 0xD24:
            return shcsr();
        case 0xD28:
            return c.cfsr_;
        case 0xD2C:
            return c.hfsr_;
        case 0xD34:
            return c.mmfar_;
        case 0xD38:
            return c.bfar_;
        case 0xD88:
            return c.cpacr_;
        case 0xD90:
            return 8u << 8; // MPU_TYPE: 8 regions
        case 0xD94:
            return c.mpu_ctrl_;
        case 0xD98:
            return c.mpu_rnr_;
        case 0xD9C:
            return c.mpu_regions_[c.mpu_rnr_ & 7].rbar;
        case 0xDA0:
            return c.mpu_regions_[c.mpu_rnr_ & 7].rlar;
        case 0xDC0:
            return c.mpu_mair_[0];
        case 0xDC4:
            return c.mpu_mair_[1];
        case 0xDF0:
            return c.dhcsr_ & 0x0000FFFFu;
        case 0xDFC:
            return c.demcr_;
        default:
            return 0;
        }
    }

    uint32_t icsr() const {
        const Cpu& c = cpu_;
        uint32_t value = c.ipsr() & 0x1FFu;
        // VECTPENDING: the pending exception that would be taken next.
        const int next = c.pending_to_take();
        const uint32_t highest = next < 0 ? 0 : uint32_t(next);
        value |= (highest & 0x1FFu) << 12;
        bool irq_pending = false;
        for (uint32_t n = exception::FirstIrq; n < kExceptionCount; ++n) {
            irq_pending = irq_pending || c.pending_[n];
        }
        value |= irq_pending ? (1u << 22) : 0;
        value |= c.active_.size() <= 1 ? (1u << 11) : 0;
        value |= c.pending_[exception::PendSv] ? (1u << 28) : 0;
        value |= c.pending_[exception::SysTick] ? (1u << 26) : 0;
        value |= c.pending_[exception::Nmi] ? (1u << 31) : 0;
        return value;
    }

    uint32_t shcsr() const {
        const Cpu& c = cpu_;
        uint32_t value = c.shcsr_ & 0x000F0000u;
        value |= c.is_active(exception::MemManage) ? 1u << 0 : 0;
        value |= c.is_active(exception::BusFault) ? 1u << 1 : 0;
        value |= c.is_active(exception::UsageFault) ? 1u << 3 : 0;
        value |= c.is_active(exception::SvCall) ? 1u << 7 : 0;
        value |= c.is_active(exception::PendSv) ? 1u << 10 : 0;
        value |= c.is_active(exception::SysTick) ? 1u << 11 : 0;
        return value;
    }

    void write_word(uint32_t offset, uint32_t value) {
        Cpu& c = cpu_;
        if (offset >= 0x100 && offset < 0x140)
            return nvic_write(offset, 0x100, value);
        if (offset >= 0x180 && offset < 0x1C0)
            return nvic_write(offset, 0x180, value);
        if (offset >= 0x200 && offset < 0x240)
            return nvic_write(offset, 0x200, value);
        if (offset >= 0x280 && offset < 0x2C0)
            return nvic_write(offset, 0x280, value);
        switch (offset) {
        case 0x010:
            c.systick_write_ctrl(value);
            return;
        case 0x014:
            c.systick_load_ = value & 0x00FFFFFFu;
            return;
        case 0x018:
            // Any write clears the counter and COUNTFLAG; counting restarts from the reload.
            c.systick_ctrl_ &= ~(1u << 16);
            c.systick_schedule();
            return;
        case 0xD04:
            write_icsr(value);
            return;
        case 0xD08:
            c.vtor_ = value & 0xFFFFFF80u;
            return;
        case 0xD0C:
            write_aircr(value);
            return;
        case 0xD10:
            c.scr_ = value & 0x1Eu;
            return;
        case 0xD14:
            c.ccr_ = value;
            return;
        case 0xD24:
            c.shcsr_ = (c.shcsr_ & ~0x000F0000u) | (value & 0x000F0000u);
            return;
        case 0xD28:
            c.cfsr_ &= ~value;
            return;
        case 0xD2C:
            c.hfsr_ &= ~value;
            return;
        case 0xD34:
            c.mmfar_ = value;
            return;
        case 0xD38:
            c.bfar_ = value;
            return;
        case 0xD88:
            c.cpacr_ = value;
            return;
        case 0xD94:
            c.mpu_ctrl_ = value & 7u;
            return;
        case 0xD98:
            c.mpu_rnr_ = value & 0xFFu;
            return;
        case 0xD9C:
            c.mpu_regions_[c.mpu_rnr_ & 7].rbar = value;
            return;
        case 0xDA0:
            c.mpu_regions_[c.mpu_rnr_ & 7].rlar = value;
            return;
        case 0xDC0:
            c.mpu_mair_[0] = value;
            return;
        case 0xDC4:
            c.mpu_mair_[1] = value;
            return;
        case 0xDF0:
            // Writes need the debug key; the image cannot attach a debugger, only a host can.
            if ((value >> 16) == 0xA05F) {
                c.dhcsr_ = (c.dhcsr_ & 1u) | (value & 0x0000FFFEu);
            }
            return;
        case 0xDFC:
            c.demcr_ = value & 0x010F07F1u;
            return;
        case 0xF00:
            if (value < kIrqCount) {
                c.set_pending(exception::FirstIrq + value);
            }
            return;
        default:
            return;
        }
    }

    void write_icsr(uint32_t value) {
        Cpu& c = cpu_;
        if (value & (1u << 31))
            c.pending_[exception::Nmi] = true;
        if (value & (1u << 27))
            c.pending_[exception::PendSv] = false;
        if (value & (1u << 28))
            c.pending_[exception::PendSv] = true;
        if (value & (1u << 25))
            c.pending_[exception::SysTick] = false;
        if (value & (1u << 26))
            c.pending_[exception::SysTick] = true;
        c.take_pending();
    }

    void write_aircr(uint32_t value) {
        Cpu& c = cpu_;
        if ((value >> 16) != 0x05FA) {
            return; // writes without the key are ignored
        }
        c.aircr_ = value & 0x0700u;
        if (value & (1u << 2)) {
            c.stop(CoreStop::Reset, "system reset request");
        }
    }

    Cpu& cpu_;
};

// The data watchpoint and trace unit: only its cycle counter is modelled.
class Cpu::DataWatchpointTrace : public Peripheral {
  public:
    explicit DataWatchpointTrace(Cpu& cpu) : cpu_(cpu) {}
    std::string_view name() const override { return "DWT"; }
    uint32_t read(uint32_t offset, uint32_t) override {
        switch (offset & ~3u) {
        case 0x000:
            return cpu_.dwt_ctrl_;
        case 0x004:
            return cpu_.cycle_count();
        default:
            return 0;
        }
    }
    void write(uint32_t offset, uint32_t value, uint32_t) override {
        switch (offset & ~3u) {
        case 0x000: {
            const uint32_t current = cpu_.cycle_count();
            cpu_.dwt_ctrl_ = (cpu_.dwt_ctrl_ & 0xF0000000u) | (value & 0x0FFFFFFFu);
            rebase(current);
            return;
        }
        case 0x004:
            rebase(value);
            return;
        default:
            return;
        }
    }

  private:
    void rebase(uint32_t value) {
        cpu_.dwt_cyccnt_base_ = value;
        cpu_.dwt_cyccnt_since_ = cpu_.clock_.now();
    }
    Cpu& cpu_;
};

// ---------------------------------------------------------------------------------------

Cpu::Cpu(Clock& clock, Bus& bus) : clock_(clock), bus_(bus) {
    bus_.set_after_access([this] {
        note_activity();
        take_pending();
    });
}

Cpu::~Cpu() = default;

void Cpu::attach_system_peripherals() {
    scs_ = std::make_unique<SystemControlSpace>(*this);
    dwt_ = std::make_unique<DataWatchpointTrace>(*this);
    bus_.attach(0xE000E000, 0x1000, *scs_);
    bus_.attach(0xE0001000, 0x1000, *dwt_);
}

uint32_t Cpu::cycle_count() const {
    const bool counting = (demcr_ & (1u << 24)) && (dwt_ctrl_ & 1u);
    if (!counting) {
        return dwt_cyccnt_base_;
    }
    return uint32_t(dwt_cyccnt_base_ + (clock_.now() - dwt_cyccnt_since_));
}

void Cpu::stop(CoreStop why, const std::string& detail) {
    if (!stop_) {
        throw std::logic_error("core stopped without a stop handler: " + detail);
    }
    stop_(why, detail);
    throw std::logic_error("stop handler returned");
}

// --- Priorities ---------------------------------------------------------------------------

int Cpu::priority(uint32_t n) const {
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
    const uint32_t group_mask = (0xFFu << (priority_group() + 1)) & 0xFFu;
    return int(uint32_t(value) & group_mask);
}

int Cpu::mask_priority() const {
    int level = kThreadLevel;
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
    int best_priority = kThreadLevel + 1;
    // Only the pending bits are visited: this runs after every bus access while anything is
    // pending, such as a PendSV held back by a critical section.
    for (size_t n = pending_._Find_first(); n < kExceptionCount; n = pending_._Find_next(n)) {
        if (n >= exception::FirstIrq && !irq_enabled_[n - exception::FirstIrq]) {
            continue;
        }
        const int p = priority(n);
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
        pending_[n] = false;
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
    pending_[n] = false;
    if (vtor_ != image_vtor_ || !vectors_ || n >= vector_count_ || !vectors_[n]) {
        stop(CoreStop::Lockup,
             "exception " + std::to_string(n) + " taken with no vector (VTOR " + hex(vtor_) + ")");
    }
    active_.push_back(n);
    ++stats_.exceptions_taken;
    vectors_[n]();
    // A context switch may have happened inside: the innermost active exception is ours
    // again by the time this thread runs (see exception_return).
    if (!active_.empty()) {
        active_.pop_back();
    }
}

void Cpu::take_pending() {
    // Runs after every bus access: most of the time nothing is pending at all.
    while (pending_.any()) {
        const int next = pending_to_take();
        if (next < 0 || group_priority(priority(uint32_t(next))) >= execution_priority()) {
            return;
        }
        run_exception(uint32_t(next));
    }
}

void Cpu::exception_return() {
    if (active_.empty()) {
        throw std::logic_error("exception return in thread mode");
    }
    active_.pop_back();
}

void Cpu::raise_fault(uint32_t n, const FaultInfo& info) {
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
    const bool enabled = enable == 0 || (shcsr_ & enable);
    uint32_t target = n;
    if (n != exception::HardFault &&
        (!enabled || group_priority(priority(n)) >= execution_priority())) {
        target = exception::HardFault;
        hfsr_ |= kHfsrForced;
    }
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
    take_pending();
}

void Cpu::wait_for_interrupt() {
    ++stats_.waits_for_interrupt;
    const bool masked = (primask_ & 1u) != 0;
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
        if (!clock_.advance_to_next_event()) {
            if (masked) {
                stop(CoreStop::Halted, "waiting for interrupts with interrupts masked");
            }
            stop(CoreStop::Asleep,
                 "waiting for an interrupt with nothing scheduled to wake the core");
        }
    }
    take_pending();
}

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
        const Cycles step =
            next && *next > clock_.now() ? std::min<Cycles>(left, *next - clock_.now()) : left;
        clock_.advance(step);
        left -= step;
        take_pending();
    }
}

// --- SysTick ------------------------------------------------------------------------------

void Cpu::systick_write_ctrl(uint32_t value) {
    const bool was_enabled = systick_ctrl_ & 1u;
    systick_ctrl_ = (systick_ctrl_ & (1u << 16)) | (value & 7u);
    const bool enabled = systick_ctrl_ & 1u;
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
    if (!(systick_ctrl_ & 1u) || systick_load_ == 0) {
        return;
    }
    const Cycles divider = (systick_ctrl_ & 4u) ? 1 : 8;
    systick_event_ = clock_.schedule((Cycles(systick_load_) + 1) * divider,
                                     [this] { systick_wrap(); }, "SysTick");
}

uint32_t Cpu::systick_current() const {
    if (!(systick_ctrl_ & 1u) || systick_load_ == 0) {
        return 0;
    }
    const Cycles divider = (systick_ctrl_ & 4u) ? 1 : 8;
    const Cycles elapsed = (clock_.now() - systick_period_start_) / divider;
    return uint32_t(systick_load_ - elapsed % (Cycles(systick_load_) + 1));
}

void Cpu::systick_wrap() {
    systick_event_ = 0;
    systick_ctrl_ |= 1u << 16;
    if (systick_ctrl_ & 2u) {
        pending_[exception::SysTick] = true;
    }
    systick_schedule();
}

} // namespace sim
