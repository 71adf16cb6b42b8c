// What a power loss leaves in memory cells that were changing when it came: flash cells being
// erased or programmed, a card block being programmed.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

// Cells that lost power on their way from what they hold to `target` (the same size): each bit
// that was to change ends at its old or its new value, chosen by `seed`; when two or more bits
// were to change, the cells end as neither all old nor all new, so that a check over the unit
// (the chip's ECC, a checksum) sees the damage.
void lose_power_while_changing(std::span<uint8_t> cells, std::span<const uint8_t> target,
                               uint64_t seed);

} // namespace sim
