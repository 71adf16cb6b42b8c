// Event groups, stream buffers, software timers and deferred calls on the simulated board,
// and the same boot giving the same run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rtos_boot.h"

namespace {

using rtos_testing::boot_scenario;

using rtos_testing::OrderCase;

class Order : public testing::TestWithParam<OrderCase> {};

TEST_P(Order, IsAsTheObjectsPromise) {
    rtos_testing::expect_order("rtos_objects_scenarios", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Objects, Order,
    testing::Values(
        // Each waiter reports the value that met its wish; clear-on-exit bits go after all
        // waiters were served; a deleted group lets its waiters go with 0.
        OrderCase{"event_group_waits",
                  "A:1 set1:0 set2:2 B:3 set1:3 C:7 set4:2 timeout:2@3 clear:2 get:0 ready:10 "
                  "get:0 D:0 deleted heap:0"},
        // From an interrupt the bits are set by the timer task: not before it runs, and at
        // once on the interrupt's exit only when it outranks the interrupted task.
        OrderCase{"event_bits_from_isr",
                  "isr:woken:0 H:bits:0 W:got:1 H:bits:1 isr:woken:1 L:bits:3"},
        // Below the trigger level the reader sleeps on; at the level it wakes; on a timeout
        // it takes what is there; with bytes present it does not wait at all.
        OrderCase{"stream_trigger",
                  "S:2 R:blocked R:got:4 S:4 S:1 R:blocked R:got:1@5 S:fg R:got:2@0 "
                  "full:16/0 isfull:1 spaces:0 reset:pass empty:1 partial:2@3 available:16 "
                  "reset-with-reader:fail R2:4 trigger0:pass trigger17:fail trigger16:pass"},
        OrderCase{"stream_from_isr", "isr:sent:3 woken:1 R:got:3 P:after isr:got:2"},
        // Expiry order, equal expiries in start order, auto-reload, and activity that changes
        // only when the timer task has taken the command.
        OrderCase{"timer_order",
                  "active-before:0 active:1 B@10 R@15 C@20 X@25 Y@25 A@30 R@30 R@45 after:A0 R0"},
        OrderCase{"timer_control",
                  "call:task1 call:task2 call:isr3 Q@7 P@15 S@23 isr-woken:0 T@34 heap:+0 id:ok"}),
    [](const testing::TestParamInfo<OrderCase>& run) { return std::string(run.param.scenario); });

TEST(Determinism, TheSameBootGivesTheSameRunToTheCycle) {
    const auto first = boot_scenario("rtos_objects_scenarios", "mixed");
    const auto second = boot_scenario("rtos_objects_scenarios", "mixed");
    const auto order = first.line_after("order: ");
    ASSERT_TRUE(order) << first.semihost;
    // Every source of events took part: consumer, interrupt, both spinners.
    for (const char* event : {"c0@", "i@", "A@", "B@"}) {
        EXPECT_NE(order->find(event), std::string::npos) << event << " in " << *order;
    }
    EXPECT_EQ(first.semihost, second.semihost);
}

} // namespace

// Six workers of mixed priorities share a mutex and a queue for 500 ticks while an interrupt
// gives a semaphore every 3 ticks: nothing is lost or counted twice.
TEST(Soak, CountsAgreeAfterManyTasksInterleave) {
    const auto boot = boot_scenario("rtos_objects_scenarios", "soak");
    const auto line = boot.line_after("soak: ");
    ASSERT_TRUE(line) << boot.semihost;
    EXPECT_NE(line->find(" ok"), std::string::npos) << *line;
    unsigned shared = 0;
    ASSERT_EQ(sscanf(line->c_str(), "shared %u", &shared), 1);
    EXPECT_GT(shared, 500u) << *line;
}
