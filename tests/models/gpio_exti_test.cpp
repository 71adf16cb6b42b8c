#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_test.h"
#include "sim/models/exti.h"
#include "sim/models/gpio.h"
#include "stm32u5/exti.h"
#include "stm32u5/gpio.h"

namespace {

using namespace morvik::testing;
using G = stm32u5::gpio::Registers;
using E = stm32u5::exti::Registers;

constexpr uint32_t MODER = offsetof(G, MODER);
constexpr uint32_t OTYPER = offsetof(G, OTYPER);
constexpr uint32_t PUPDR = offsetof(G, PUPDR);
constexpr uint32_t IDR = offsetof(G, IDR);
constexpr uint32_t ODR = offsetof(G, ODR);
constexpr uint32_t BSRR = offsetof(G, BSRR);

void set_mode(sim::GpioPort& port, uint32_t pin, uint32_t mode) {
    wr(port, MODER, (rd(port, MODER) & ~(3u << 2 * pin)) | mode << 2 * pin);
}

TEST(GpioPort, InputStageFollowsOutputDriveAndPull) {
    sim::Clock clock;
    sim::GpioPort port(clock, 2);
    EXPECT_EQ(rd(port, IDR), 0u) << "analog pins read low";

    set_mode(port, 5, stm32u5::gpio::ModeOutput);
    wr(port, BSRR, 1u << 5);
    EXPECT_EQ(rd(port, IDR), 1u << 5);
    EXPECT_EQ(rd(port, ODR), 1u << 5);
    wr(port, BSRR, (1u << (16 + 5)) | (1u << 5)); // set wins over reset
    EXPECT_EQ(rd(port, ODR), 1u << 5);
    wr(port, BSRR, 1u << (16 + 5));
    EXPECT_EQ(rd(port, IDR), 0u);

    // Open drain: high output releases the line to whoever holds it.
    wr(port, OTYPER, 1u << 5);
    wr(port, BSRR, 1u << 5);
    port.drive(5, false);
    EXPECT_FALSE(port.level(5));
    port.drive(5, std::nullopt);
    wr(port, PUPDR, stm32u5::gpio::PullUp << 10);
    EXPECT_TRUE(port.level(5));

    set_mode(port, 6, stm32u5::gpio::ModeInput);
    EXPECT_FALSE(port.level(6));
    wr(port, PUPDR, rd(port, PUPDR) | stm32u5::gpio::PullUp << 12);
    EXPECT_TRUE(port.level(6));
    port.drive(6, false);
    EXPECT_FALSE(port.level(6)) << "an outside driver beats the pull";
}

TEST(GpioPort, WithItsClockGatedThePortNeitherReadsNorWrites) {
    sim::Clock clock;
    sim::GpioPort port(clock, 0);
    bool clocked = false;
    port.set_clock_gate([&] { return clocked; });
    const uint32_t reset_moder = port.value(offsetof(stm32u5::gpio::Registers, MODER));
    wr(port, MODER, 0);
    EXPECT_EQ(port.value(offsetof(stm32u5::gpio::Registers, MODER)), reset_moder);
    EXPECT_EQ(rd(port, MODER), 0u);
    EXPECT_EQ(port.unclocked_accesses(), 2u);
    clocked = true;
    wr(port, MODER, 0);
    EXPECT_EQ(rd(port, MODER), 0u);
}

struct ExtiFixture : ::testing::Test {
    sim::Clock clock;
    std::vector<std::string> irqs; // "17+": EXTI6 asserted, "17-": released
    sim::Exti exti{[this](uint32_t irq, bool asserted) {
        irqs.push_back(std::to_string(irq) + (asserted ? "+" : "-"));
    }};
    sim::GpioPort port_b{clock, 1};
    sim::GpioPort port_c{clock, 2};

    void SetUp() override {
        for (sim::GpioPort* port : {&port_b, &port_c}) {
            port->on_edge(
                [this](uint32_t p, uint32_t pin, bool rising) { exti.pin_edge(p, pin, rising); });
            set_mode(*port, 6, stm32u5::gpio::ModeInput);
        }
        // Line 6 comes from port C, on both edges.
        wr(exti, offsetof(E, EXTICR) + 4, 2u << 16);
        wr(exti, offsetof(E, RTSR1), 1u << 6);
        wr(exti, offsetof(E, FTSR1), 1u << 6);
    }
};

TEST_F(ExtiFixture, AnEdgeOnTheRoutedPortRaisesTheLineInterrupt) {
    wr(exti, offsetof(E, IMR1), 1u << 6);
    port_b.drive(6, true); // another port: not routed
    EXPECT_TRUE(irqs.empty());
    port_c.drive(6, true);
    EXPECT_EQ(rd(exti, offsetof(E, RPR1)), 1u << 6);
    port_c.drive(6, false);
    EXPECT_EQ(rd(exti, offsetof(E, FPR1)), 1u << 6);
    EXPECT_EQ(irqs, (std::vector<std::string>{"17+"})); // EXTI6, held by both flags
    wr(exti, offsetof(E, RPR1), 1u << 6);
    EXPECT_EQ(irqs.size(), 1u) << "the falling flag still holds the line";
    wr(exti, offsetof(E, FPR1), 1u << 6);
    EXPECT_EQ(rd(exti, offsetof(E, RPR1)) | rd(exti, offsetof(E, FPR1)), 0u);
    EXPECT_EQ(irqs, (std::vector<std::string>{"17+", "17-"}));
}

TEST_F(ExtiFixture, ALineStaysAssertedUntilItsFlagIsClearedOrItIsMasked) {
    wr(exti, offsetof(E, IMR1), 1u << 6);
    port_c.drive(6, true);
    port_c.drive(6, false);
    port_c.drive(6, true); // a second rising edge while the flag is still set
    EXPECT_EQ(irqs, (std::vector<std::string>{"17+"}));
    wr(exti, offsetof(E, IMR1), 0);
    EXPECT_EQ(irqs, (std::vector<std::string>{"17+", "17-"}));
    wr(exti, offsetof(E, IMR1), 1u << 6);
    EXPECT_EQ(irqs, (std::vector<std::string>{"17+", "17-", "17+"})) << "still pending";
    wr(exti, offsetof(E, RPR1), 1u << 6);
    wr(exti, offsetof(E, FPR1), 1u << 6);
    EXPECT_EQ(irqs.back(), "17-");
    EXPECT_EQ(exti.interrupts_raised(), 2u);
}

TEST_F(ExtiFixture, AMaskedLineKeepsItsFlagAndRaisesWhenUnmasked) {
    port_c.drive(6, true);
    EXPECT_TRUE(irqs.empty());
    EXPECT_EQ(rd(exti, offsetof(E, RPR1)), 1u << 6);
    wr(exti, offsetof(E, IMR1), 1u << 6);
    EXPECT_EQ(irqs, (std::vector<std::string>{"17+"}));
}

TEST_F(ExtiFixture, AnalogPinsHaveNoEdges) {
    wr(exti, offsetof(E, IMR1), 1u << 6);
    set_mode(port_c, 6, stm32u5::gpio::ModeAnalog);
    port_c.drive(6, true);
    EXPECT_TRUE(irqs.empty());
    EXPECT_EQ(rd(exti, offsetof(E, RPR1)), 0u);
}

} // namespace
