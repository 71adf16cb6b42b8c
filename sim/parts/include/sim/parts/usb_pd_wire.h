// USB Power Delivery on the CC wire: the message CRC, 4b5b line coding with the ordered sets
// and EOP, and biphase mark coding at 300 kbit/s, as level changes over device time (for the
// board's logic trace of the CC lines).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sim::parts {

enum class PdOrderedSet : uint8_t {
    Sop,       // Sync-1 Sync-1 Sync-1 Sync-2
    HardReset, // RST-1 RST-1 RST-1 RST-2
};

// CRC-32 of a message (header and objects), as sent after them, least significant byte first.
uint32_t pd_crc32(std::span<const uint8_t> bytes);

// The line bits of one packet in the order sent: preamble, ordered set, then for SOP the
// bytes (low nibble first), their CRC and EOP; each 5-bit symbol least significant bit first.
std::vector<bool> pd_line_bits(PdOrderedSet set, std::span<const uint8_t> message = {});

// Biphase mark coding of `bits` from `start_ns` with the line idle low before: a transition at
// every bit boundary and one more in the middle of a 1, the last bit closed by a final edge,
// the line low at the end. Each entry is (time, new level).
std::vector<std::pair<uint64_t, bool>> pd_bmc_edges(const std::vector<bool>& bits,
                                                    uint64_t start_ns);

inline constexpr uint64_t kPdUnitIntervalNs = 3333; // 300 kbit/s

} // namespace sim::parts
