// NVIC: enable, pending and active bits of every line, their priority bytes, the line count
// and the software trigger.
#include <cstddef>

#include "blocks.h"
#include "stm32u5/nvic.h"

namespace sim::system {

namespace {

namespace nvic = stm32u5::nvic;
using R = nvic::Registers;

constexpr uint32_t kIctr = scs_offset(nvic::IctrAddress);
constexpr uint32_t kStir = scs_offset(nvic::StirAddress);
constexpr uint32_t kFirst = scs_offset(nvic::Base);
constexpr uint32_t kEnd = scs_offset(nvic::PriorityEnd);
constexpr uint32_t kIser = kFirst + offsetof(R, ISER);
constexpr uint32_t kIcer = kFirst + offsetof(R, ICER);
constexpr uint32_t kIspr = kFirst + offsetof(R, ISPR);
constexpr uint32_t kIcpr = kFirst + offsetof(R, ICPR);
constexpr uint32_t kIabr = kFirst + offsetof(R, IABR);
constexpr uint32_t kGroupBytes = 4 * nvic::RegisterCount;
constexpr uint32_t kPriority = scs_offset(nvic::priority_address(0));
constexpr uint32_t kLines = Cpu::kIrqCount;

// The bit group (ISER, ICER, ...) an offset falls in, or 0.
uint32_t group_of(uint32_t offset) {
    for (uint32_t first : {kIser, kIcer, kIspr, kIcpr, kIabr}) {
        if (offset >= first && offset < first + kGroupBytes) {
            return first;
        }
    }
    return 0;
}

bool is_priority_byte(uint32_t offset) {
    return offset >= kPriority && offset < kPriority + kLines;
}

} // namespace

bool Nvic::holds(uint32_t offset) {
    // ICTR and STIR are matched by their words on their own, apart from the main range, so a
    // narrow access to them is routed here too.
    const uint32_t aligned = offset & ~3u;
    return aligned == kIctr || aligned == kStir || (offset >= kFirst && offset < kEnd);
}

uint32_t Nvic::read(uint32_t offset, uint32_t size) {
    if (!is_priority_byte(offset)) {
        return Block::read(offset, size);
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        value |= uint32_t(cpu_.irq_priority_[offset + i - kPriority]) << (i * 8);
    }
    return value;
}

void Nvic::write(uint32_t offset, uint32_t value, uint32_t size) {
    if (!is_priority_byte(offset)) {
        Block::write(offset, value, size);
        return;
    }
    for (uint32_t i = 0; i < size; ++i) {
        // Only the implemented high bits of a priority byte hold.
        cpu_.irq_priority_[offset + i - kPriority] = uint8_t((value >> (i * 8)) & 0xF0);
        // A changed priority can let an exception that is already pending run now, so the core has
        // to look again.
        cpu_.take_pending();
    }
}

uint32_t Nvic::read_word(uint32_t offset) {
    if (offset == kIctr) {
        // The register gives the number of 32-line groups less one: 100 lines would make 131 / 32
        // = 4 groups and read as 3.
        return (kLines + 31) / 32 - 1;
    }
    const uint32_t first = group_of(offset);
    if (first == 0) {
        return 0;
    }
    const uint32_t group = (offset - first) / 4;
    uint32_t bits = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        const uint32_t irq = group * 32 + bit;
        if (irq >= kLines) {
            break;
        }
        bool set = false;
        // The set and clear registers of a pair read back the same state.
        if (first == kIser || first == kIcer) {
            set = cpu_.irq_enabled_[irq];
        } else if (first == kIspr || first == kIcpr) {
            set = cpu_.pending_[exception::FirstIrq + irq];
        } else {
            set = cpu_.is_active(exception::FirstIrq + irq);
        }
        bits |= set ? (1u << bit) : 0;
    }
    return bits;
}

void Nvic::write_word(uint32_t offset, uint32_t value) {
    if (offset == kStir) {
        // STIR takes a line number, not a bit mask; numbers past the last line are ignored.
        if (value < kLines) {
            cpu_.set_pending(exception::FirstIrq + value);
        }
        return;
    }
    const uint32_t first = group_of(offset);
    // The active bits can only be read, and a write to ICTR ends here as well, since it is in no
    // group.
    if (first == 0 || first == kIabr) {
        return;
    }
    const uint32_t group = (offset - first) / 4;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        const uint32_t irq = group * 32 + bit;
        // Zero bits leave their lines alone, so software can change one line without reading the
        // register first.
        if (irq >= kLines || !(value & (1u << bit))) {
            continue;
        }
        if (first == kIser) {
            cpu_.irq_enabled_[irq] = true;
        } else if (first == kIcer) {
            cpu_.irq_enabled_[irq] = false;
        } else if (first == kIspr) {
            cpu_.pending_[exception::FirstIrq + irq] = true;
        } else {
            cpu_.clear_pending(exception::FirstIrq + irq); // an asserted input pends again
        }
    }
    // Called once after the loop, so that every line named in the word is updated before the core
    // chooses what to take.
    cpu_.take_pending();
}

} // namespace sim::system
