// What a power loss leaves in cells on their way to new contents.
#include "sim/power_loss.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(PowerLoss, CellsWithTwoOrMoreChangingBitsEndAsNeitherOldNorNew) {
    struct Case {
        Bytes from;
        Bytes to;
    };
    const Case cases[] = {
        {Bytes(16, 0x00), Bytes(16, 0xFF)},       // an erase
        {Bytes(16, 0xFF), Bytes(16, 0x00)},       // a program of zeros
        {{0xFF, 0xFF}, {0xFE, 0xFE}},             // two bits
        {{0x5A, 0x00, 0x00}, {0x5A, 0x00, 0x03}}, // two bits in one byte
    };
    for (const Case& c : cases) {
        for (uint64_t seed = 0; seed < 200; ++seed) {
            Bytes cells = c.from;
            sim::lose_power_while_changing(cells, c.to, seed);
            EXPECT_NE(cells, c.from) << seed;
            EXPECT_NE(cells, c.to) << seed;
            for (size_t i = 0; i < cells.size(); ++i) {
                // A bit ends at its old value or its new one.
                EXPECT_EQ((cells[i] ^ c.from[i]) & ~(c.from[i] ^ c.to[i]), 0) << i;
            }
        }
    }
}

TEST(PowerLoss, NothingChangingOrOneBitEndsAtEitherValue) {
    Bytes same = {1, 2, 3};
    sim::lose_power_while_changing(same, Bytes{1, 2, 3}, 7);
    EXPECT_EQ(same, (Bytes{1, 2, 3}));
    bool seen_old = false;
    bool seen_new = false;
    for (uint64_t seed = 0; seed < 64; ++seed) {
        Bytes cells = {0xFF};
        sim::lose_power_while_changing(cells, Bytes{0x7F}, seed);
        seen_old = seen_old || cells[0] == 0xFF;
        seen_new = seen_new || cells[0] == 0x7F;
    }
    EXPECT_TRUE(seen_old && seen_new);
}

} // namespace
