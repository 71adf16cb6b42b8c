// The register framework of the models: access kinds, narrow accesses, reports of driver
// faults, and errors in a model's own declaration.
#include <gtest/gtest.h>

#include "sim/register_block.h"

namespace {

using sim::RegisterBlock;

class Block : public RegisterBlock {
  public:
    Block() : RegisterBlock("TEST", 0x40) {
        add({.name = "CR", .offset = 0x00, .reset_value = 0x11, .writable = 0x0000FFFF});
        add({.name = "SR",
             .offset = 0x04,
             .reset_value = 0xF0,
             .writable = 0,
             .write_one_to_clear = 0x30});
        add({.name = "ID", .offset = 0x08, .reset_value = 0x1234, .writable = 0});
        add({.name = "FLAGS",
             .offset = 0x0C,
             .reset_value = 0x0F,
             .writable = 0,
             .clear_on_read = 0x03});
        add({.name = "SEM", .offset = 0x10, .writable = 0x1, .set_on_read = 0x1});
        add({.name = "HOLE", .offset = 0x14, .reset_value = 0x55, .reserved = true});
        add({.name = "HOOKED",
             .offset = 0x18,
             .writable = 0,
             .on_read = [](uint32_t stored) { return stored | 0x80000000u; },
             .on_write = [this](uint32_t, uint32_t written) { last_write = written; }});
    }
    uint32_t last_write = 0;
};

struct Fixture : ::testing::Test {
    Fixture() {
        bus.attach(0x1000, 0x40, block);
        bus.reports().set_sink([this](const std::string& line) { lines.push_back(line); });
    }
    sim::Clock clock;
    sim::Bus bus{clock};
    Block block;
    std::vector<std::string> lines;
};

using RegisterBlockTest = Fixture;

TEST_F(RegisterBlockTest, AccessKindsChangeOnlyTheirOwnBits) {
    block.write(0x00, 0xFFFFFFFF, 4);
    EXPECT_EQ(block.value(0x00), 0x0000FFFFu); // read-only upper half kept at 0
    block.write(0x04, 0x10, 4);
    EXPECT_EQ(block.value(0x04), 0xE0u); // write-1-to-clear: only bit 4
    EXPECT_EQ(block.read(0x0C, 4), 0x0Fu);
    EXPECT_EQ(block.read(0x0C, 4), 0x0Cu); // clear-on-read bits were returned once
    EXPECT_EQ(block.read(0x10, 4), 0x0u);
    EXPECT_EQ(block.read(0x10, 4), 0x1u); // set-on-read: taken by the first read
    block.write(0x10, 0, 4);
    EXPECT_EQ(block.read(0x10, 4), 0x0u);
    EXPECT_EQ(block.read(0x14, 4), 0u); // reserved reads 0 whatever it holds
    EXPECT_EQ(block.read(0x18, 4), 0x80000000u);
    block.write(0x18, 0x42, 4);
    EXPECT_EQ(block.last_write, 0u); // no writable bits: the hook sees the stored value
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(block.undeclared_accesses(), 0u);
    EXPECT_EQ(block.read_only_writes(), 0u);
}

TEST_F(RegisterBlockTest, NarrowAccessesUseTheirOwnByteLanes) {
    block.write(0x01, 0xAB, 1);
    EXPECT_EQ(block.value(0x00), 0xAB11u);
    EXPECT_EQ(block.read(0x01, 1), 0xABu);
    EXPECT_EQ(block.read(0x02, 2), 0x0u);
    // A narrow read takes only its own lanes' clear-on-read bits.
    EXPECT_EQ(block.read(0x0D, 1), 0x0u);
    EXPECT_EQ(block.value(0x0C), 0x0Fu);
}

TEST_F(RegisterBlockTest, UndeclaredOffsetsAndReadOnlyWritesAreReportedOnceAndCounted) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bus.read(0x1020, 4), 0u);
        bus.write(0x1020, 7, 4);
        bus.write(0x1008, 0, 4);
    }
    EXPECT_EQ(block.value(0x08), 0x1234u);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "board: TEST: read of undeclared offset 0x020",
                         "board: TEST: write to undeclared offset 0x020",
                         "board: TEST: write to read-only register ID",
                     }));
    EXPECT_EQ(block.undeclared_accesses(), 6u);
    EXPECT_EQ(block.read_only_writes(), 3u);
    EXPECT_EQ(bus.reports().count(), 9u);
}

TEST_F(RegisterBlockTest, ResetRestoresEveryResetValue) {
    block.write(0x00, 0x1234, 4);
    block.write(0x04, 0x30, 4);
    block.reset();
    EXPECT_EQ(block.value(0x00), 0x11u);
    EXPECT_EQ(block.value(0x04), 0xF0u);
}

TEST(RegisterBlockDeclaration, FaultsInTheTableAreModelErrors) {
    RegisterBlock block("DECL", 0x10);
    block.add({.name = "A", .offset = 0x0});
    EXPECT_THROW(block.add({.name = "B", .offset = 0x0}), sim::ModelError);
    EXPECT_THROW(block.add({.name = "C", .offset = 0x2}), sim::ModelError);
    EXPECT_THROW(block.add({.name = "D", .offset = 0x10}), sim::ModelError);
    EXPECT_THROW(block.reg(0x4), sim::ModelError);
    EXPECT_FALSE(block.declared(0x4));
    EXPECT_TRUE(block.declared(0x0));
}

} // namespace
