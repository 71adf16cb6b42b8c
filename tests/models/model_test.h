// Helpers for driving a model the way the image does: 32-bit register accesses by name of the
// reference manual's register, and virtual time in microseconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/bus.h"
#include "sim/clock.h"

namespace morvik::testing {

inline void advance_us(sim::Clock& clock, uint64_t us) {
    clock.advance(clock.cycles_for_ns(us * 1000));
}

inline uint32_t rd(sim::Peripheral& block, uint32_t offset) {
    return block.read(offset, 4);
}
inline void wr(sim::Peripheral& block, uint32_t offset, uint32_t value) {
    block.write(offset, value, 4);
}
inline void set_bits(sim::Peripheral& block, uint32_t offset, uint32_t bits) {
    wr(block, offset, rd(block, offset) | bits);
}
inline void clear_bits(sim::Peripheral& block, uint32_t offset, uint32_t bits) {
    wr(block, offset, rd(block, offset) & ~bits);
}

} // namespace morvik::testing
