// What the power-cut test image writes, in its order, and the contents before and after: the
// last three flash pages of a 2 MiB part, then four card blocks, each page or block a unit.
#pragma once

#include <stdint.h>

inline constexpr uint32_t kFirstPage = 253;
inline constexpr uint32_t kPages = 3;
inline constexpr uint32_t kPageBytes = 8192;
inline constexpr uint32_t kFirstBlock = 100;
inline constexpr uint32_t kBlocks = 4;
inline constexpr uint32_t kBlockBytes = 512;
inline constexpr uint32_t kUnits = kPages + kBlocks;

// Unit `unit` (0..kUnits-1) as the test prepares it, and as the image writes it.
inline uint8_t old_byte(uint32_t unit, uint32_t offset) {
    return uint8_t(0x5A ^ (unit * 29) ^ (offset * 7) ^ (offset >> 8));
}
inline uint8_t new_byte(uint32_t unit, uint32_t offset) {
    return uint8_t(0xC3 ^ (unit * 53) ^ (offset * 11) ^ (offset >> 7));
}
