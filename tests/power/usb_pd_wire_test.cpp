// USB-PD line coding: the CRC's check value, the packet's symbols in the order sent, and the
// biphase mark edges.
#include "sim/parts/usb_pd_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sim::parts::kPdUnitIntervalNs;
using sim::parts::PdOrderedSet;

std::string symbols(const std::vector<bool>& bits, size_t from, size_t count) {
    std::string text;
    for (size_t i = from; i < from + 5 * count; i++) {
        text += bits.at(i) ? '1' : '0';
        if ((i - from) % 5 == 4) {
            text += ' ';
        }
    }
    return text;
}

TEST(UsbPdWire, CrcIsTheIeeeCrc32) {
    const std::string check = "123456789";
    EXPECT_EQ(sim::parts::pd_crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}),
              0xCBF43926u);
    EXPECT_EQ(sim::parts::pd_crc32({}), 0u);
}

TEST(UsbPdWire, SopPacketIsPreambleSyncBytesCrcAndEop) {
    const uint8_t good_crc[] = {0x41, 0x00};
    const auto bits = sim::parts::pd_line_bits(PdOrderedSet::Sop, good_crc);
    ASSERT_EQ(bits.size(), 64u + 4 * 5 + (2 + 4) * 10 + 5);
    for (size_t i = 0; i < 64; i++) {
        EXPECT_EQ(bits[i], (i & 1) != 0) << i;
    }
    // Sync-1 x3, Sync-2, each symbol's first bit first.
    EXPECT_EQ(symbols(bits, 64, 4), "00011 00011 00011 10001 ");
    // 0x41: nibble 1 (01001) then nibble 4 (01010), sent from their low bits.
    EXPECT_EQ(symbols(bits, 84, 2), "10010 01010 ");
    EXPECT_EQ(symbols(bits, bits.size() - 5, 1), "10110 "); // EOP
}

TEST(UsbPdWire, HardResetIsPreambleAndResetSymbolsOnly) {
    const auto bits = sim::parts::pd_line_bits(PdOrderedSet::HardReset);
    ASSERT_EQ(bits.size(), 64u + 20);
    EXPECT_EQ(symbols(bits, 64, 4), "11100 11100 11100 10011 ");
}

TEST(UsbPdWire, BiphaseMarkTogglesAtEveryBitAndInTheMiddleOfOnes) {
    const auto edges = sim::parts::pd_bmc_edges({false, true, true, false}, 1000);
    const uint64_t ui = kPdUnitIntervalNs;
    const std::vector<std::pair<uint64_t, bool>> expected = {
        {1000, true},                   // 0
        {1000 + ui, false},             // 1
        {1000 + ui + ui / 2, true},     //
        {1000 + 2 * ui, false},         // 1
        {1000 + 2 * ui + ui / 2, true}, //
        {1000 + 3 * ui, false},         // 0
        {1000 + 4 * ui, true},          // closing edge, the line low after it
        {1000 + 4 * ui + ui / 2, false},
    };
    EXPECT_EQ(edges, expected);
    const auto high_end = sim::parts::pd_bmc_edges({false}, 0);
    EXPECT_EQ(high_end.back(), (std::pair<uint64_t, bool>{ui, false}));
}

} // namespace
