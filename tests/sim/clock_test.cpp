// Virtual time: event order, nested scheduling, and events anchored in device time across a
// change of the core clock.
#include <gtest/gtest.h>

#include <string>

#include "sim/clock.h"

namespace {

TEST(Clock, EventsRunInTimeThenSchedulingOrder) {
    sim::Clock clock;
    std::string order;
    clock.schedule(10, [&] { order += 'b'; });
    clock.schedule(5, [&] { order += 'a'; });
    clock.schedule(10, [&] { order += 'c'; });
    clock.advance(9);
    EXPECT_EQ(order, "a");
    clock.advance(1);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(clock.now(), 10u);
}

TEST(Clock, AnEventSeesTheTimeItWasDueAt) {
    sim::Clock clock;
    sim::Cycles seen = 0;
    clock.schedule(7, [&] { seen = clock.now(); });
    clock.advance(100);
    EXPECT_EQ(seen, 7u);
}

TEST(Clock, DeviceTimeEventStaysPutWhenTheCoreClockChanges) {
    sim::Clock clock; // 4 MHz
    uint64_t fired_ns = 0;
    clock.schedule_at_ns(2'000'000, [&] { fired_ns = clock.nanoseconds(); }); // 2 ms
    sim::Clock::EventId cycles_event = clock.schedule(8000, [] {});           // 2 ms at 4 MHz
    clock.advance(4000);                                                      // 1 ms
    clock.set_core_hz(160'000'000);
    // The cycle-counted event keeps its cycles: now 4000 cycles away, 25 us.
    EXPECT_TRUE(clock.pending(cycles_event));
    clock.advance(4000);
    EXPECT_FALSE(clock.pending(cycles_event));
    EXPECT_EQ(fired_ns, 0u);
    clock.advance(160'000); // the rest of the 2 ms at 160 MHz
    EXPECT_EQ(fired_ns, 2'000'000u);
}

TEST(Clock, SecondsAddUpAcrossFrequencyChanges) {
    sim::Clock clock;
    clock.advance(4'000'000); // 1 s at 4 MHz
    clock.set_core_hz(160'000'000);
    clock.advance(80'000'000); // 0.5 s at 160 MHz
    EXPECT_EQ(clock.nanoseconds(), 1'500'000'000u);
}

} // namespace
