/*
 * Puts a clock gate and write protection in front of the plain register storage. An access without
 * a clock is counted and dropped, with reads giving 0; a refused write is counted and lost; an
 * accepted write is stored and then announced to the observers.
 */
#include "sim/models/chip_block.h"

#include <algorithm>

namespace sim {

uint32_t ChipBlock::read(uint32_t offset, uint32_t size) {
    if (!clocked()) {
        ++unclocked_accesses_;
        return 0;
    }
    return RegisterBlock::read(offset, size);
}

void ChipBlock::write(uint32_t offset, uint32_t value, uint32_t size) {
    if (!clocked()) {
        ++unclocked_accesses_;
        return;
    }
    if (const char* refusal = refusal_ ? refusal_(offset) : nullptr) {
        ++refused_writes_;
        // Every refused write is counted, but one that would have changed nothing is not reported
        // as a violation.
        if (would_change(offset, value, size)) {
            note_violation(reg(offset & ~3u).name + " written " + refusal + " (the write is lost)");
        }
        return;
    }
    RegisterBlock::write(offset, value, size);
    for (auto& written : write_observers_) {
        written(offset);
    }
}

void ChipBlock::note_violation(const std::string& what) {
    // The list keeps each distinct text once, while the report below goes out every time.
    if (std::find(violations_.begin(), violations_.end(), what) == violations_.end()) {
        violations_.push_back(what);
    }
    report_broken_rule(what);
}

// Whether a write the protection refused would have changed a read-write or clearable bit.
bool ChipBlock::would_change(uint32_t offset, uint32_t value, uint32_t size) {
    if (!declared(offset & ~3u)) {
        return false;
    }
    const Register& r = reg(offset & ~3u);
    const uint32_t current = visible_value(offset & ~3u);
    const uint32_t shift = (offset & 3u) * 8;
    // A one-byte write at offset 2 gives shift 16 and lanes 0x00FF0000. Size 4 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    const uint32_t lanes = (size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1)) << shift;
    const uint32_t incoming = (value << shift) & lanes;
    return ((incoming ^ current) & r.writable & lanes) != 0 ||
           (incoming & current & r.write_one_to_clear) != 0;
}

} // namespace sim
