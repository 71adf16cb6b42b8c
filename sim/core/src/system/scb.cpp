// SCB: identity, interrupt control and state, the vector table offset, reset and priority
// grouping, system handler priorities and states, and the fault status and address registers.
#include "stm32u5/scb.h"

#include <cstddef>

#include "blocks.h"

namespace sim::system {

namespace {

namespace scb = stm32u5::scb;
using R = scb::Registers;

constexpr uint32_t kFirst = scs_offset(scb::Base);
constexpr uint32_t kEnd = kFirst + sizeof(R);
constexpr uint32_t at(size_t offset) {
    return kFirst + uint32_t(offset);
}
constexpr uint32_t kShprFirst = at(offsetof(R, SHPR));
constexpr uint32_t kShprEnd = kShprFirst + sizeof(R::SHPR);

constexpr uint32_t kCpuid = 0x410FD214; // Cortex-M33 r0p4
constexpr uint32_t kVectKeyStat = 0xFA05u << 16;
constexpr uint32_t kPriorityGroup = scb::aircr::PRIGROUP;

// ICSR bits beyond the set/clear requests the register layer names.
constexpr uint32_t kIcsrRetToBase = 1u << 11;
constexpr uint32_t kIcsrIsrPending = 1u << 22;
constexpr uint32_t kIcsrNmiPendSet = 1u << 31;

bool is_handler_priority(uint32_t offset) {
    return offset >= kShprFirst && offset < kShprEnd;
}

// Exceptions 4..15 whose priority is configurable; the other slots read as zero.
bool has_priority(uint32_t number) {
    return number == exception::MemManage || number == exception::BusFault ||
           number == exception::UsageFault || number == exception::SecureFault ||
           number == exception::SvCall || number == exception::DebugMonitor ||
           number == exception::PendSv || number == exception::SysTick;
}

} // namespace

bool Scb::holds(uint32_t offset) {
    return offset >= kFirst && offset < kEnd;
}

// The handler priorities are bytes indexed by exception number, and the first SHPR byte belongs to
// exception 4. The byte at kShprFirst + 7 is therefore number 11, SVCall. Other offsets take the
// word path through read_word().
uint32_t Scb::read(uint32_t offset, uint32_t size) {
    if (!is_handler_priority(offset)) {
        return Block::read(offset, size);
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        value |= uint32_t(cpu_.system_priority_[4 + (offset + i - kShprFirst)]) << (i * 8);
    }
    return value;
}

void Scb::write(uint32_t offset, uint32_t value, uint32_t size) {
    if (is_handler_priority(offset)) {
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t number = 4 + (offset + i - kShprFirst);
            if (has_priority(number)) {
                // Only the high four bits are kept, so 0xFF written reads back as 0xF0.
                cpu_.system_priority_[number] = uint8_t((value >> (i * 8)) & 0xF0);
            }
            cpu_.take_pending();
        }
        return;
    }
    // Narrow writes to the fault status register clear only their own lanes.
    if ((offset & ~3u) == at(offsetof(R, CFSR)) && size < 4) {
        // Block::write() passes a narrow value on unshifted, so it is moved to its lanes first.
        // Byte 0x02 written at CFSR + 1 becomes 0x0200 and clears bit 9, while the zeros in the
        // other lanes clear nothing.
        value <<= (offset & 3u) * 8;
    }
    Block::write(offset, value, size);
}

uint32_t Scb::read_word(uint32_t offset) {
    Cpu& c = cpu_;
    switch (offset) {
    case at(offsetof(R, CPUID)):
        return kCpuid;
    case at(offsetof(R, ICSR)):
        return icsr();
    case at(offsetof(R, VTOR)):
        return c.vtor_;
    case at(offsetof(R, AIRCR)):
        // The upper half reads as a fixed status pattern that differs from the key a write needs,
        // so a value read here cannot simply be written back. With a priority group of 0 the
        // register reads 0xFA050000.
        return kVectKeyStat | (c.aircr_ & kPriorityGroup);
    case at(offsetof(R, SCR)):
        return c.scr_;
    case at(offsetof(R, CCR)):
        return c.ccr_;
    case at(offsetof(R, SHCSR)):
        return shcsr();
    case at(offsetof(R, CFSR)):
        return c.cfsr_;
    case at(offsetof(R, HFSR)):
        return c.hfsr_;
    case at(offsetof(R, MMFAR)):
        return c.mmfar_;
    case at(offsetof(R, BFAR)):
        return c.bfar_;
    case at(offsetof(R, CPACR)):
        return c.cpacr_;
    default:
        return 0;
    }
}

void Scb::write_word(uint32_t offset, uint32_t value) {
    Cpu& c = cpu_;
    switch (offset) {
    case at(offsetof(R, ICSR)):
        write_icsr(value);
        return;
    case at(offsetof(R, VTOR)):
        // The low seven bits are dropped, which keeps the table on a 128-byte boundary: 0x08000123
        // becomes 0x08000100.
        c.vtor_ = value & 0xFFFFFF80u;
        return;
    case at(offsetof(R, AIRCR)):
        write_aircr(value);
        return;
    case at(offsetof(R, SCR)):
        c.scr_ = value & 0x1Eu;
        return;
    case at(offsetof(R, CCR)):
        c.ccr_ = value;
        return;
    case at(offsetof(R, SHCSR)):
        // Only bits 16 to 19 are stored; the active bits are worked out in shcsr(), so a write to
        // them has no effect.
        c.shcsr_ = (c.shcsr_ & ~0x000F0000u) | (value & 0x000F0000u);
        return;
    case at(offsetof(R, CFSR)):
        // Ones clear and zeros keep: with 0x8200 set, writing 0x0200 leaves 0x8000. Writing back
        // the value just read clears exactly the faults that were seen.
        c.cfsr_ &= ~value;
        return;
    case at(offsetof(R, HFSR)):
        c.hfsr_ &= ~value;
        return;
    case at(offsetof(R, MMFAR)):
        c.mmfar_ = value;
        return;
    case at(offsetof(R, BFAR)):
        c.bfar_ = value;
        return;
    case at(offsetof(R, CPACR)):
        c.cpacr_ = value;
        return;
    default:
        return;
    }
}

// Builds the register from the core's live state on each read; nothing of it is stored here. The
// low nine bits are the exception number from IPSR.
uint32_t Scb::icsr() const {
    const Cpu& c = cpu_;
    uint32_t value = c.ipsr() & 0x1FFu;
    // VECTPENDING: the pending exception that would be taken next.
    const int next = c.pending_to_take();
    // A negative result means nothing can be taken and reads as 0. A pending SysTick, number 15,
    // would add 0xF000 to the value.
    const uint32_t highest = next < 0 ? 0 : uint32_t(next);
    value |= (highest & 0x1FFu) << 12;
    bool irq_pending = false;
    for (uint32_t n = exception::FirstIrq; n < Cpu::kExceptionCount; ++n) {
        // Pending lines count here whether or not they are enabled, so this bit can be set while
        // the field above is 0.
        irq_pending = irq_pending || c.pending_[n];
    }
    value |= irq_pending ? kIcsrIsrPending : 0;
    // Set with one active exception, and also with none.
    value |= c.active_.size() <= 1 ? kIcsrRetToBase : 0;
    value |= c.pending_[exception::PendSv] ? scb::icsr::PENDSVSET.mask : 0;
    value |= c.pending_[exception::SysTick] ? scb::icsr::PENDSTSET.mask : 0;
    value |= c.pending_[exception::Nmi] ? kIcsrNmiPendSet : 0;
    return value;
}

// Joins the stored enable bits with active bits taken from the core at each read. With 0x00070000
// stored and only SVCall active, the result is 0x00070080.
uint32_t Scb::shcsr() const {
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

// Bits written as zero change nothing, so a request for one exception leaves the others alone.
// Each clear is handled before its set, so when both are written the exception ends up pending.
void Scb::write_icsr(uint32_t value) {
    Cpu& c = cpu_;
    if (value & kIcsrNmiPendSet) {
        c.pending_[exception::Nmi] = true;
    }
    if (value & scb::icsr::PENDSVCLR) {
        c.pending_[exception::PendSv] = false;
    }
    if (value & scb::icsr::PENDSVSET) {
        c.pending_[exception::PendSv] = true;
    }
    if (value & scb::icsr::PENDSTCLR) {
        c.pending_[exception::SysTick] = false;
    }
    if (value & scb::icsr::PENDSTSET) {
        c.pending_[exception::SysTick] = true;
    }
    // The core chooses only after all requests in the word are applied, so priority decides and
    // not the order of the tests above.
    c.take_pending();
}

void Scb::write_aircr(uint32_t value) {
    Cpu& c = cpu_;
    if (scb::aircr::VECTKEY.in(value) != scb::aircr::Key) {
        return; // writes without the key are ignored
    }
    // The whole field is replaced, so a reset request written without the group bits also sets the
    // group to 0. Nothing else of the value is kept, and the reset request never reads back.
    c.aircr_ = value & kPriorityGroup;
    if (value & scb::aircr::SYSRESETREQ) {
        c.stop(CoreStop::Reset, "system reset request");
    }
}

} // namespace sim::system
