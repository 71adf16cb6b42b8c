// A second bus master (a DMA channel): it reaches memory and models as the core does, but
// spends no core cycles and takes no interrupts on the way.
#include <gtest/gtest.h>

#include "sim/bus_master.h"
#include "sim/register_block.h"

namespace {

class Data : public sim::RegisterBlock {
  public:
    Data() : RegisterBlock("DATA", 0x400) {
        add({.name = "DR",
             .offset = 0x0,
             .on_read = [this](uint32_t) { return ++reads; },
             .on_write = [this](uint32_t, uint32_t n) { written.push_back(n); }});
    }
    uint32_t reads = 0;
    std::vector<uint32_t> written;
};

constexpr uint32_t kSram = 0x2F000000; // a free spot in this process's address space
constexpr uint32_t kData = 0x40010000;

struct BusMasterTest : ::testing::Test {
    BusMasterTest() {
        memory.map("sram", kSram, 4096, true);
        memory.map("rom", kSram + 0x10000, 4096, false, 0xAB);
        bus.attach(kData, 0x400, data);
        bus.set_after_access([this] { ++core_observed; });
    }
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::Memory memory;
    Data data;
    sim::BusMaster dma{bus, memory, "GPDMA1 channel 0"};
    int core_observed = 0;
};

TEST_F(BusMasterTest, MovesMemoryAndRegistersWithoutCoreCyclesOrInterruptChecks) {
    dma.write(kSram + 8, 0x11223344, 4);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(uintptr_t(kSram + 8)), 0x11223344u);
    EXPECT_EQ(dma.read(kSram + 9, 1), 0x33u);
    dma.write(kData, dma.read(kSram + 8, 2), 4);
    EXPECT_EQ(data.written, std::vector<uint32_t>{0x3344});
    EXPECT_EQ(dma.read(kData, 4), 1u);
    EXPECT_EQ(dma.read(kSram + 0x10000, 4), 0xABABABABu);
    EXPECT_EQ(clock.now(), 0u);
    EXPECT_EQ(core_observed, 0);
    EXPECT_EQ(dma.beats(), 6u);
    // The same register from the core costs its cycles and is observed.
    (void)bus.read(kData, 4);
    EXPECT_EQ(clock.now(), dma.beat_cycles());
    EXPECT_EQ(core_observed, 1);
}

TEST_F(BusMasterTest, AddressesNobodyAnswersAreTransferErrors) {
    EXPECT_THROW(dma.read(0x50000000, 4), sim::BusError);
    EXPECT_THROW(dma.write(0x50000000, 1, 4), sim::BusError);
    // Read-only memory takes no store from a master: nothing answers its write.
    EXPECT_THROW(dma.write(kSram + 0x10000, 1, 4), sim::BusError);
    EXPECT_EQ(dma.read(kSram + 0x10000, 1), 0xABu);
}

} // namespace
