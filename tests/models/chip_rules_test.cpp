// Broken chip rules on the bus: reported once per boot on the board's channel, or the end of
// the boot in strict mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_test.h"
#include "sim/models/chip_block.h"
#include "sim/register_block.h"

namespace {

using namespace morvik::testing;

constexpr uint32_t kBase = 0x40000000;

// A block of two registers that refuses writes while `locked`: CR (read-write) and SR
// (write-1-to-clear).
class Fixture : public ::testing::Test {
  protected:
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::ChipBlock block{"BLK", 0x400};
    bool locked = true;
    std::vector<std::string> lines;

    void SetUp() override {
        block.add({.name = "CR", .offset = 0x0, .writable = 0xFF});
        block.add({.name = "SR",
                   .offset = 0x4,
                   .reset_value = 0x3,
                   .writable = 0,
                   .write_one_to_clear = 0x3});
        block.set_write_gate(
            [this](uint32_t) -> const char* { return locked ? "while locked" : nullptr; });
        bus.attach(kBase, 0x400, block);
        bus.reports().set_sink([this](const std::string& line) { lines.push_back(line); });
    }
};

TEST_F(Fixture, ARuleBrokenTwiceIsReportedOnce) {
    bus.write(kBase, 0x12, 4);
    bus.write(kBase, 0x34, 4);
    EXPECT_EQ(bus.read(kBase, 4), 0u) << "the protected register kept its value";
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "board: chip rule broken: BLK: CR written while locked (the write is lost)"}));
    EXPECT_EQ(bus.reports().broken_rules().size(), 1u);
    EXPECT_EQ(block.refused_writes(), 2u);
}

TEST_F(Fixture, OnlyAWriteThatWouldChangeSomethingBreaksTheRule) {
    bus.write(kBase, 0, 4);        // CR is 0 already
    bus.write(kBase + 4, 0x4, 4);  // no clearable bit named
    bus.write(kBase + 1, 0x00, 1); // a byte lane with nothing to change
    EXPECT_TRUE(lines.empty());
    bus.write(kBase + 4, 0x1, 4); // would clear SR bit 0
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "board: chip rule broken: BLK: SR written while locked (the write is lost)");
    locked = false;
    bus.write(kBase, 0x12, 4);
    EXPECT_EQ(bus.read(kBase, 4), 0x12u);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Fixture, StrictModeEndsTheBootWithTheRuleInWords) {
    bus.reports().set_strict(true);
    try {
        bus.write(kBase, 0x12, 4);
        FAIL() << "a broken rule went on";
    } catch (const sim::ModelError& error) {
        EXPECT_STREQ(error.what(),
                     "chip rule broken: BLK: CR written while locked (the write is lost)");
    }
    EXPECT_TRUE(lines.empty()) << "the boot's end carries the rule, not the board's log";
}

} // namespace
