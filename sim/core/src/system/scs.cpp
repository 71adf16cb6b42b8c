/*
 * Routes each access in the system control space to the block that holds its offset, and gives the
 * blocks their default handling of narrow accesses. The offset is passed on unchanged, so blocks
 * compare it with offsets from the SCS base.
 */
#include "blocks.h"

namespace sim::system {

uint32_t Block::read(uint32_t offset, uint32_t size) {
    const uint32_t word = read_word(offset & ~3u);
    const uint32_t shift = (offset & 3u) * 8;
    // Full words skip the mask, as a shift by 32 is undefined. A byte read at offset 2 of
    // 0x11223344 gives 0x22.
    return size >= 4 ? word : (word >> shift) & ((1u << (size * 8)) - 1);
}

void Block::write(uint32_t offset, uint32_t value, uint32_t) {
    write_word(offset & ~3u, value);
}

SystemControlSpace::SystemControlSpace(Cpu& cpu, Clock& clock)
    : nvic_(cpu), systick_(cpu, clock), scb_(cpu), mpu_(cpu), debug_(cpu) {}

Block* SystemControlSpace::block_at(uint32_t offset) {
    // The first block that claims the offset gets it.
    if (Nvic::holds(offset)) {
        return &nvic_;
    }
    if (SysTick::holds(offset)) {
        return &systick_;
    }
    if (Scb::holds(offset)) {
        return &scb_;
    }
    if (Mpu::holds(offset)) {
        return &mpu_;
    }
    if (DebugControl::holds(offset)) {
        return &debug_;
    }
    return nullptr;
}

uint32_t SystemControlSpace::read(uint32_t offset, uint32_t size) {
    Block* block = block_at(offset);
    return block ? block->read(offset, size) : 0;
}

void SystemControlSpace::write(uint32_t offset, uint32_t value, uint32_t size) {
    if (Block* block = block_at(offset)) {
        block->write(offset, value, size);
    }
}

} // namespace sim::system
