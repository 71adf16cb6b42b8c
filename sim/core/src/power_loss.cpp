/*
 * Leaves cells as a power cut partway through a change would: each bit that differs from the
 * target either moves or stays. The choice comes from a generator started with the seed, so the
 * same input gives the same result. With two or more changing bits, the outcome is neither all old
 * nor all new.
 */
#include "sim/power_loss.h"

#include <algorithm>
#include <cstddef>

namespace sim {

namespace {

uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct ChangingBit {
    size_t index;
    uint8_t mask;
};

} // namespace

void lose_power_while_changing(std::span<uint8_t> cells, std::span<const uint8_t> target,
                               uint64_t seed) {
    const size_t size = std::min(cells.size(), target.size());
    size_t changing = 0;
    ChangingBit first{size, 0};
    for (size_t i = 0; i < size; ++i) {
        const auto bits = uint8_t(cells[i] ^ target[i]);
        changing += size_t(__builtin_popcount(bits));
        if (bits && first.index == size) {
            // Keeps the lowest set bit: 0x68 gives 0x08.
            first = {i, uint8_t(bits & -bits)};
        }
    }
    if (changing == 0) {
        return;
    }
    uint64_t state = seed;
    size_t arrived = 0;
    for (size_t i = 0; i < size; ++i) {
        const auto bits = uint8_t(cells[i] ^ target[i]);
        // Bits that already match never move. Cell 0xFF, target 0x0F and a random byte of 0x35
        // give moved 0x30 and cell 0xCF.
        const auto moved = uint8_t(bits & next_random(state));
        arrived += size_t(__builtin_popcount(moved));
        cells[i] = uint8_t(cells[i] ^ moved);
    }
    // All of them arrived, or none: the first changing bit ends the other way.
    if (changing >= 2 && (arrived == 0 || arrived == changing)) {
        cells[first.index] = uint8_t(cells[first.index] ^ first.mask);
    }
}

} // namespace sim
