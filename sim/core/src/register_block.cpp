/*
 * Keeps a peripheral's registers as data and serves bus reads and writes from them. An access is
 * rounded down to its word and looked up in by_word_, and the masks and callbacks of the register
 * found there decide what happens. by_word_ holds plain pointers into registers_, so the elements
 * must keep their addresses as more are added. Bus accesses to an undeclared offset are counted
 * and reported, while reg(), value() and set_value() throw ModelError there.
 */
#include "sim/register_block.h"

#include <cstdio>

namespace sim {

namespace {

std::string hex(uint32_t value, int digits) {
    char text[16];
    snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// The bits of a `size`-byte access at `offset` within its word.
uint32_t lanes_of(uint32_t offset, uint32_t size) {
    // A full word is handled apart because shifting a 32-bit one by 32 is undefined. One byte at
    // offset 2 gives 0xFF moved up by 16, so 0x00FF0000.
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1);
    return mask << ((offset & 3u) * 8);
}

} // namespace

RegisterBlock::RegisterBlock(std::string name, uint32_t size)
    : name_(std::move(name)), size_(size), by_word_(size / 4, nullptr) {}

RegisterBlock::Register& RegisterBlock::add(Register reg) {
    if (reg.offset % 4 != 0 || reg.offset + 4 > size_) {
        throw ModelError(name_ + "." + reg.name + ": offset " + hex(reg.offset, 3) +
                         " outside the block");
    }
    if (by_word_[reg.offset / 4]) {
        throw ModelError(name_ + "." + reg.name + ": offset " + hex(reg.offset, 3) +
                         " already holds " + by_word_[reg.offset / 4]->name);
    }
    reg.value = reg.reset_value;
    Register& added = registers_.emplace_back(std::move(reg));
    // The offset comes from the stored element because reg has been moved from, and the pointer
    // must be to that element, not to the parameter.
    by_word_[added.offset / 4] = &added;
    return added;
}

RegisterBlock::Register* RegisterBlock::find(uint32_t offset) const {
    return offset < size_ ? by_word_[offset / 4] : nullptr;
}

bool RegisterBlock::declared(uint32_t offset) const {
    return find(offset) != nullptr;
}

RegisterBlock::Register& RegisterBlock::reg(uint32_t offset) {
    Register* r = find(offset);
    if (!r) {
        throw ModelError(name_ + ": no register at offset " + hex(offset, 3));
    }
    return *r;
}

uint32_t RegisterBlock::value(uint32_t offset) const {
    return const_cast<RegisterBlock*>(this)->reg(offset).value;
}

// Stores the whole value past the writable mask and without calling on_write.
void RegisterBlock::set_value(uint32_t offset, uint32_t value) {
    reg(offset).value = value;
}

// Puts values back without calling on_write; the counts of undeclared and read-only accesses stay.
void RegisterBlock::reset() {
    for (Register& r : registers_) {
        r.value = r.reset_value;
    }
}

void RegisterBlock::report_undeclared(uint32_t offset, bool write) {
    ++undeclared_accesses_;
    const std::string what =
        std::string(write ? "write to" : "read of") + " undeclared offset " + hex(offset, 3);
    report(what, "board: " + name_ + ": " + what);
}

uint32_t RegisterBlock::read_undeclared(uint32_t offset) {
    report_undeclared(offset, false);
    return 0;
}

void RegisterBlock::write_undeclared(uint32_t offset, uint32_t) {
    report_undeclared(offset, true);
}

uint32_t RegisterBlock::read(uint32_t offset, uint32_t size) {
    const uint32_t aligned = offset & ~3u;
    Register* r = find(aligned);
    uint32_t word = 0;
    if (!r) {
        word = read_undeclared(aligned);
    } else if (!r->reserved) {
        word = r->on_read ? r->on_read(r->value) : r->value;
        const uint32_t lanes = lanes_of(offset, size);
        // The side effects follow the sampling of word, so the reader still gets the bits it
        // clears. They touch only the lanes read: with value and clear_on_read both 0x0101, a byte
        // read at offset 0 returns 0x01 and leaves 0x0100.
        r->value = (r->value & ~(r->clear_on_read & lanes)) | (r->set_on_read & lanes);
    }
    return (word & lanes_of(offset, size)) >> ((offset & 3u) * 8);
}

void RegisterBlock::write(uint32_t offset, uint32_t value, uint32_t size) {
    const uint32_t aligned = offset & ~3u;
    Register* r = find(aligned);
    if (!r) {
        write_undeclared(aligned, value);
        return;
    }
    if (r->reserved) {
        return;
    }
    // A register with a callback passes even when no bit of it is writable, so a write can act as
    // a command.
    if (r->writable == 0 && r->write_one_to_clear == 0 && !r->on_write) {
        ++read_only_writes_;
        report("read-only " + r->name,
               "board: " + name_ + ": write to read-only register " + r->name);
        return;
    }
    // A narrow write changes only its own byte lanes.
    const uint32_t lanes = lanes_of(offset, size);
    const uint32_t incoming = (value << ((offset & 3u) * 8)) & lanes;
    const uint32_t old_value = r->value;
    // With all bits writable, byte 0x11 written at offset 1 over 0xAABBCCDD gives lanes 0x0000FF00
    // and next 0xAABB11DD.
    uint32_t next = (old_value & ~(r->writable & lanes)) | (incoming & r->writable);
    // Applied last, so a one written to a bit that is also writable still ends as zero.
    next &= ~(incoming & r->write_one_to_clear);
    r->value = next;
    if (r->on_write) {
        // The new value is already stored here, so what the callback sets in the register is not
        // overwritten afterwards.
        r->on_write(old_value, next);
    }
}

} // namespace sim
