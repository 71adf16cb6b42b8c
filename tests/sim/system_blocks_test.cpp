// The core's blocks on the bus, each at its place in the system control space, as the image
// reaches them by the register layer's addresses.
#include <gtest/gtest.h>

#include "sim/cpu.h"
#include "stm32u5/dwt.h"
#include "stm32u5/irq.h"
#include "stm32u5/mpu.h"
#include "stm32u5/nvic.h"
#include "stm32u5/scb.h"

namespace {

namespace u5 = stm32u5;

uint32_t address_of(const volatile void* reg) {
    return u5::device_address(reg);
}

struct SystemBlocks : ::testing::Test {
    SystemBlocks() { cpu.attach_system_peripherals(); }
    uint32_t rd(uint32_t address, uint32_t size = 4) { return bus.read(address, size); }
    void wr(uint32_t address, uint32_t value, uint32_t size = 4) {
        bus.write(address, value, size);
    }
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::Cpu cpu{clock, bus};
};

TEST_F(SystemBlocks, NvicKeepsEnablesPrioritiesAndItsLineCount) {
    EXPECT_EQ(rd(u5::nvic::IctrAddress), (u5::irq::Count + 31) / 32 - 1);
    wr(address_of(&u5::NVIC().ISER[1]), 1u << 3);
    EXPECT_TRUE(cpu.irq_enabled(35));
    EXPECT_EQ(rd(address_of(&u5::NVIC().ISER[1])), 1u << 3);
    wr(address_of(&u5::NVIC().ICER[1]), 1u << 3);
    EXPECT_FALSE(cpu.irq_enabled(35));
    wr(u5::nvic::priority_address(5), 0xAB, 1);
    EXPECT_EQ(rd(u5::nvic::priority_address(5), 1), 0xA0u); // four implemented bits
    EXPECT_EQ(cpu.priority(sim::exception::FirstIrq + 5), 0xA0);
    wr(u5::nvic::StirAddress, 7);
    EXPECT_TRUE(cpu.is_pending(sim::exception::FirstIrq + 7));
}

TEST_F(SystemBlocks, ScbHandlerPrioritiesExistOnlyForConfigurableExceptions) {
    // SHPR2 holds exceptions 8..11: only SVCall's byte is implemented.
    wr(address_of(&u5::SCB().SHPR[1]), 0xFFFFFFFF);
    EXPECT_EQ(rd(address_of(&u5::SCB().SHPR[1])), 0xF0000000u);
    EXPECT_EQ(cpu.priority(sim::exception::SvCall), 0xF0);
    // AIRCR takes the priority grouping only with its key.
    namespace aircr = u5::scb::aircr;
    wr(address_of(&u5::SCB().AIRCR), aircr::PRIGROUP.of(3));
    EXPECT_EQ(cpu.priority_group(), 0u);
    wr(address_of(&u5::SCB().AIRCR), aircr::VECTKEY.of(aircr::Key) | aircr::PRIGROUP.of(3));
    EXPECT_EQ(cpu.priority_group(), 3u);
    wr(address_of(&u5::SCB().VTOR), 0x20000000);
    EXPECT_EQ(cpu.vtor(), 0x20000000u);
}

TEST_F(SystemBlocks, MpuRegionsAreSelectedByTheRegionNumber) {
    wr(address_of(&u5::MPU().RNR), 2);
    wr(address_of(&u5::MPU().RBAR), 0x08000000);
    wr(address_of(&u5::MPU().RLAR), 0x080FFFE1);
    wr(address_of(&u5::MPU().CTRL), u5::mpu::ctrl::ENABLE | u5::mpu::ctrl::PRIVDEFENA);
    EXPECT_EQ(cpu.mpu_regions()[2].rbar, 0x08000000u);
    EXPECT_EQ(cpu.mpu_regions()[2].rlar, 0x080FFFE1u);
    EXPECT_EQ(cpu.mpu_regions()[1].rbar, 0u);
    EXPECT_EQ(cpu.mpu_ctrl(), 5u);
    EXPECT_EQ(rd(address_of(&u5::MPU().TYPE)), 8u << 8);
}

TEST_F(SystemBlocks, TheDebuggerIsAttachedOnlyByTheHostAndTheCycleCounterRunsWhenEnabled) {
    wr(address_of(&u5::DCB().DHCSR), (0xA05Fu << 16) | 1u);
    EXPECT_FALSE(cpu.debugger_attached());
    cpu.attach_debugger(true);
    EXPECT_EQ(rd(address_of(&u5::DCB().DHCSR)) & 1u, 1u);
    wr(address_of(&u5::DWT().CYCCNT), 100);
    clock.advance(50);
    EXPECT_EQ(rd(address_of(&u5::DWT().CYCCNT)), 100u); // DEMCR.TRCENA is off
    wr(address_of(&u5::DCB().DEMCR), u5::dcb::demcr::TRCENA);
    wr(address_of(&u5::DWT().CTRL), u5::dwt::ctrl::CYCCNTENA);
    const uint32_t start = rd(address_of(&u5::DWT().CYCCNT));
    clock.advance(1000);
    EXPECT_EQ(rd(address_of(&u5::DWT().CYCCNT)) - start, 1000u + bus.access_cycles());
}

TEST_F(SystemBlocks, SysTickCountsDownFromItsReload) {
    wr(address_of(&u5::SysTick().LOAD), 999);
    wr(address_of(&u5::SysTick().CTRL), u5::systick::ctrl::CLKSOURCE | u5::systick::ctrl::ENABLE);
    clock.advance(100);
    const uint32_t value = rd(address_of(&u5::SysTick().VAL));
    EXPECT_LT(value, 999u);
    EXPECT_GT(value, 880u);
    clock.advance(1000);
    EXPECT_TRUE(rd(address_of(&u5::SysTick().CTRL)) & u5::systick::ctrl::COUNTFLAG);
    EXPECT_FALSE(rd(address_of(&u5::SysTick().CTRL)) & u5::systick::ctrl::COUNTFLAG);
    EXPECT_FALSE(cpu.is_pending(sim::exception::SysTick)); // TICKINT off
}

TEST_F(SystemBlocks, SpaceBetweenTheBlocksReadsZeroAndIgnoresWrites) {
    const uint32_t gap = u5::address::SCS + 0x600;
    wr(gap, 0xFFFFFFFF);
    EXPECT_EQ(rd(gap), 0u);
}

// A level-sensitive line whose handler does not release it runs the handler again.
int g_handler_runs = 0;
sim::Cpu* g_cpu = nullptr;
constexpr uint32_t kLevelIrq = 11;
void level_handler() {
    ++g_handler_runs;
    if (g_handler_runs == 3) {
        g_cpu->set_irq_level(kLevelIrq, false); // the third run clears its source
    }
}

TEST_F(SystemBlocks, AnAssertedLevelPendsAgainUntilItsSourceIsCleared) {
    static MorvikVector vectors[sim::exception::FirstIrq + kLevelIrq + 1] = {};
    vectors[sim::exception::FirstIrq + kLevelIrq] = level_handler;
    g_cpu = &cpu;
    g_handler_runs = 0;
    cpu.set_vector_table(vectors, sim::exception::FirstIrq + kLevelIrq + 1);
    wr(address_of(&u5::SCB().VTOR), u5::address::Sram);
    const uint32_t n = sim::exception::FirstIrq + kLevelIrq;

    cpu.set_irq_level(kLevelIrq, true);
    EXPECT_TRUE(cpu.is_pending(n));
    // Clearing the pending bit while the input is asserted changes nothing.
    wr(address_of(&u5::NVIC().ICPR[0]), 1u << kLevelIrq);
    EXPECT_TRUE(cpu.is_pending(n));
    wr(address_of(&u5::NVIC().ISER[0]), 1u << kLevelIrq); // enabled: taken at once
    EXPECT_EQ(g_handler_runs, 3);
    EXPECT_FALSE(cpu.is_pending(n));

    // Released before its handler runs, a level leaves the pending bit to software.
    wr(address_of(&u5::NVIC().ICER[0]), 1u << kLevelIrq);
    cpu.set_irq_level(kLevelIrq, true);
    cpu.set_irq_level(kLevelIrq, false);
    EXPECT_TRUE(cpu.is_pending(n));
    wr(address_of(&u5::NVIC().ICPR[0]), 1u << kLevelIrq);
    EXPECT_FALSE(cpu.is_pending(n));
}

} // namespace
