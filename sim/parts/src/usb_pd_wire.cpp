/*
 * Turns a Power Delivery message into the waveform on the CC line in two steps. pd_line_bits()
 * frames it as preamble, ordered set, 4b5b-coded bytes with their CRC, and end symbol;
 * pd_bmc_edges() then turns those bits into timed level changes.
 */
#include "sim/parts/usb_pd_wire.h"

namespace sim::parts {

namespace {

// 4b5b data symbols, and the K-codes, as the 5-bit values whose bit 0 goes first.
constexpr uint8_t kSymbols[16] = {0x1E, 0x09, 0x14, 0x15, 0x0A, 0x0B, 0x0E, 0x0F,
                                  0x12, 0x13, 0x16, 0x17, 0x1A, 0x1B, 0x1C, 0x1D};
constexpr uint8_t kSync1 = 0x18;
constexpr uint8_t kSync2 = 0x11;
constexpr uint8_t kRst1 = 0x07;
constexpr uint8_t kRst2 = 0x19;
constexpr uint8_t kEop = 0x0D;
constexpr int kPreambleBits = 64;

void put_symbol(std::vector<bool>& bits, uint8_t symbol) {
    for (int i = 0; i < 5; i++) {
        bits.push_back(((symbol >> i) & 1) != 0);
    }
}

// The low half goes first: 0xA1 is sent as the symbol for 1, then the symbol for A.
void put_byte(std::vector<bool>& bits, uint8_t byte) {
    put_symbol(bits, kSymbols[byte & 0xF]);
    put_symbol(bits, kSymbols[byte >> 4]);
}

} // namespace

// The common reflected CRC-32, starting from all ones and inverted at the end.
uint32_t pd_crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int i = 0; i < 8; i++) {
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

std::vector<bool> pd_line_bits(PdOrderedSet set, std::span<const uint8_t> message) {
    std::vector<bool> bits;
    // A 2-byte message takes 64 + 5 * (4 + 2 * 6 + 1) = 149 bits.
    bits.reserve(kPreambleBits + 5 * (4 + 2 * (message.size() + 4) + 1));
    for (int i = 0; i < kPreambleBits; i++) {
        // Alternates starting with 0, so the preamble ends on a 1.
        bits.push_back((i & 1) != 0);
    }
    if (set == PdOrderedSet::HardReset) {
        // A hard reset is the ordered set alone; message is ignored and neither CRC nor end symbol
        // follows.
        for (uint8_t symbol : {kRst1, kRst1, kRst1, kRst2}) {
            put_symbol(bits, symbol);
        }
        return bits;
    }
    for (uint8_t symbol : {kSync1, kSync1, kSync1, kSync2}) {
        put_symbol(bits, symbol);
    }
    for (uint8_t byte : message) {
        put_byte(bits, byte);
    }
    const uint32_t crc = pd_crc32(message);
    for (int shift = 0; shift < 32; shift += 8) {
        put_byte(bits, uint8_t(crc >> shift));
    }
    put_symbol(bits, kEop);
    return bits;
}

std::vector<std::pair<uint64_t, bool>> pd_bmc_edges(const std::vector<bool>& bits,
                                                    uint64_t start_ns) {
    std::vector<std::pair<uint64_t, bool>> edges;
    bool level = false;
    uint64_t t = start_ns;
    for (bool bit : bits) {
        // The level flips at the start of each bit; a 1 flips again halfway, which is how a
        // receiver tells it from a 0.
        level = !level;
        edges.emplace_back(t, level);
        if (bit) {
            level = !level;
            edges.emplace_back(t + kPdUnitIntervalNs / 2, level);
        }
        t += kPdUnitIntervalNs;
    }
    // The last bit is closed by one more transition; a line left high returns low with it, a
    // line left low goes high for half a unit interval and then low.
    if (level) {
        edges.emplace_back(t, false);
    } else {
        edges.emplace_back(t, true);
        edges.emplace_back(t + kPdUnitIntervalNs / 2, false);
    }
    return edges;
}

} // namespace sim::parts
