// Queues, semaphores, mutexes with priority inheritance, recursive mutexes and task
// notifications on the simulated board.
#include <gtest/gtest.h>

#include <string>

#include "rtos_boot.h"

namespace {

using rtos_testing::boot_scenario;

using rtos_testing::OrderCase;

class Order : public testing::TestWithParam<OrderCase> {};

TEST_P(Order, IsAsTheObjectsPromise) {
    rtos_testing::expect_order("rtos_sync_scenarios", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Synchronisation, Order,
    testing::Values(
        OrderCase{"queue_operations",
                  "static full:fail waiting:3 spaces:0 peek:0 got:0 got:1 got:2 empty:fail "
                  "after-reset:0 dynamic full:fail waiting:3 spaces:0 peek:0 got:0 got:1 got:2 "
                  "empty:fail after-reset:0 heap:0 overwrite:6"},
        // Waiters are served highest priority first, equal priorities in arrival order.
        OrderCase{"receive_order", "B:1 C:2 D:3 A:4"},
        OrderCase{"send_order", "B:sent got:0 C:sent got:20 D:sent got:30 A:sent got:40"},
        OrderCase{"queue_from_isr", "R:42 sent:pass full:fail woken:1 isr-got:7 isr-receive:pass"},
        OrderCase{"semaphores",
                  "binary-new:fail give:pass give-again:fail take:pass count:1 at-max:fail count:3 "
                  "drained:fail heap:0"},
        // The holder runs at the waiter's priority until it gives the mutex back, so the
        // medium task cannot come in between.
        OrderCase{"priority_inheritance",
                  "L:took holder:L H:wait L:prio:15 L:give H:got M:run L:prio:5 holder:none"},
        // When the highest waiter gives up, the holder keeps the priority of the next one.
        OrderCase{"inheritance_timeout", "L:prio:15 H:fail L:prio:10 M:got L:prio:5"},
        // An inherited priority stays while the holder holds any mutex.
        OrderCase{"inheritance_two_mutexes", "H:wait L:prio:15 L:prio:15 H:got L:prio:5"},
        OrderCase{"inheritance_then_priority_set", "H:wait L:prio:15 L:prio:15 H:got L:prio:8"},
        OrderCase{"recursive_mutex", "O:try:fail O:give:fail give1 give2 give3 O:got R:done"},
        // A notification on one index neither wakes a waiter on another nor touches its value.
        OrderCase{"notification_indices",
                  "after-2-and-0:blocked W:woke:1 value:30 W:index2:4 index0:8 C:after-1"},
        OrderCase{"notification_table",
                  "bits:7 inc:8 overwrite:55 without-while-pending:fail without-when-clear:pass "
                  "value:77 entry-clear:7 pending-kept:107 exit-cleared:7 take:3,2,0 "
                  "state-clear:fail state-clear-pending:pass"},
        OrderCase{"notification_from_isr", "isr:woken:1 W:count:1 P:after"}),
    [](const testing::TestParamInfo<OrderCase>& run) { return std::string(run.param.scenario); });

TEST(Mutex, GivenByATaskThatDoesNotHoldItIsAnAssertion) {
    const auto boot = boot_scenario("rtos_sync_scenarios", "foreign_give");
    EXPECT_TRUE(boot.line_after("assert: tasks.cpp:")) << boot.semihost;
}

} // namespace
