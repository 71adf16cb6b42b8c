// The HAL's timer for bounded waits, over a cycle counter the test moves.
#include <gtest/gtest.h>

#include "hal/stopwatch.h"

namespace {

uint32_t g_cycles = 0;
uint32_t g_cycles_per_read = 0; // how far the counter moves between two reads
uint32_t g_cycles_per_us = 160;

} // namespace

extern "C" uint32_t mavo_hal_cpu_get_cycle_count(void) {
    g_cycles += g_cycles_per_read;
    return g_cycles;
}

extern "C" uint32_t mavo_hal_cpu_get_cycles_per_us(void) {
    return g_cycles_per_us;
}

namespace {

using mavo::hal::Timeout;
using mavo::hal::wait_until;

TEST(HalTimer, ExpiresAtItsLimitAcrossTheCounterWrap) {
    g_cycles = 0xFFFFFF00u;
    g_cycles_per_read = 0;
    Timeout timeout(10);
    g_cycles += 1599;
    EXPECT_FALSE(timeout.expired());
    g_cycles += 1;
    EXPECT_TRUE(timeout.expired());
}

// A card wait of a minute is longer than the counter's span at 160 MHz (26.8 s): counted
// from the counter's differences it neither expires early nor never.
TEST(HalTimer, WaitsLongerThanTheCounterSpan) {
    g_cycles = 12345;
    g_cycles_per_read = 160'000'000; // one second between two reads
    int polls = 0;
    EXPECT_FALSE(wait_until([&polls] { return ++polls == 0; }, 60'000'000));
    EXPECT_EQ(polls, 60);

    polls = 0;
    EXPECT_TRUE(wait_until([&polls] { return ++polls == 30; }, 60'000'000));
    EXPECT_EQ(polls, 30);
}

TEST(HalTimer, ConditionAlreadyHoldingNeedsNoTime) {
    g_cycles_per_read = 0;
    EXPECT_TRUE(wait_until([] { return true; }, 0));
    EXPECT_FALSE(wait_until([] { return false; }, 0));
}

} // namespace
