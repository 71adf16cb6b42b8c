// Scheduling on the simulated board: who runs when, timeouts in ticks, suspension, deletion,
// priorities, critical sections, names and stacks, and tasks that come and go.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rtos_boot.h"

namespace {

using rtos_testing::boot_scenario;
using sim::BootEnd;

morvik::testing::BootRun run(const std::string& scenario) {
    return boot_scenario("rtos_sched_scenarios", scenario);
}

using rtos_testing::OrderCase;

void expect_order(const std::string& scenario, const std::string& order) {
    rtos_testing::expect_order("rtos_sched_scenarios", {scenario.c_str(), order.c_str()});
}

class Order : public testing::TestWithParam<OrderCase> {};

TEST_P(Order, IsAsTheSchedulingRulesSay) {
    expect_order(GetParam().scenario, GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Scheduling, Order,
    testing::Values(
        // A give readies the waiter; it preempts only a task it outranks.
        OrderCase{"give_wakes_higher", "W:wait G:give W:got@0 G:after"},
        OrderCase{"give_wakes_equal", "W:wait G:give G:after W:got@0"},
        // Computation takes device time: the tick that ends the high task's delay falls
        // inside the low task's long computation and preempts it there.
        OrderCase{"tick_preempts_computation", "L:start H:woke@2 L:done"},
        // From an interrupt: the switch comes on the interrupt's exit when asked for,
        // otherwise at the next tick.
        OrderCase{"isr_give_yields", "W:wait L:pend isr isr:woken W:got@0 L:after"},
        OrderCase{"isr_give_without_yield", "W:wait L:pend isr isr:woken L:after W:got@1"},
        // A wake that finds the item gone again waits only for the time left.
        OrderCase{"timeout_after_stolen_wake", "T:stole@3 R:timeout@10"},
        // Equal priorities take turns at every tick; a lower one never runs.
        OrderCase{"time_slicing", "A@0 B@1 A@2 B@3 A@4 B@5 A@6 B@7"},
        OrderCase{"yield_rotates", "A B C A B C A B C"},
        OrderCase{"suspend_resume",
                  "counter:suspended ran-while-suspended:0 counter:ready ran-after-resume:yes "
                  "H:suspend H:resumed C:after-resume blocked:blocked B:got"},
        OrderCase{"deletion", "D:run D:deleted tasks:+1 tasks:+0 queued:1 tasks:+0"},
        OrderCase{"priorities", "get(L):5 L:run C:after-raise get(L):12 M:run C:after-lower get:6"},
        // Suspended: no switch, ticks held back; resuming catches up and switches.
        OrderCase{"scheduler_suspension",
                  "W:wait scheduler:suspended C:gave tick:+0 inner-resume:0 scheduler:suspended "
                  "W:got@3 C:resumed:1 tick:+3"},
        // Kernel calls before the start leave interrupts masked until the first task runs;
        // nested sections unmask at the outermost exit; the urgent level is never masked.
        OrderCase{"critical_sections",
                  "start-mask:50 task-mask:00 basepri:50 inner:0 urgent:1 outer:0 after:1 "
                  "basepri:00 isr:50>00"},
        OrderCase{"names_and_storage",
                  "self:UpdateExecutorSvc handle-is-buffer:yes truncated:Abcdefghijklmnopqrstuvw "
                  "idle:(-_-)/0 timers:TimersSrv/2 slot1-own:yes slot1-other:yes slot0:empty "
                  "out-of-range:null"}),
    [](const testing::TestParamInfo<OrderCase>& run) { return std::string(run.param.scenario); });

// Every kind of wait, 1, 2, 3 and 10 ticks from the middle of a tick: each ends at exactly the
// N-th tick interrupt, unsatisfied.
TEST(Timeouts, EndAtTheNthTickInterrupt) {
    std::string expected;
    for (const char* wait :
         {"delay", "semaphore", "mutex", "receive", "send", "take", "notify", "bits", "stream"}) {
        for (int ticks : {1, 2, 3, 10}) {
            const bool satisfied = std::string(wait) == "delay";
            expected += (expected.empty() ? "" : " ") + std::string(wait) + "/" +
                        std::to_string(ticks) + ":" + std::to_string(ticks) +
                        (satisfied ? "+" : "-");
        }
    }
    expect_order("timeouts", expected);
}

TEST(Interrupts, KernelCallAboveTheKernelMaskIsAnAssertion) {
    const auto boot = run("isr_above_kernel_mask");
    const auto assertion = boot.line_after("assert: ");
    ASSERT_TRUE(assertion) << boot.semihost;
    // The port's priority check, which both ports share.
    EXPECT_EQ(assertion->rfind("port_common.cpp:", 0), 0u) << *assertion;
}

TEST(Scheduler, BlockingBeforeTheStartIsAnAssertion) {
    const auto boot = run("block_before_start");
    EXPECT_TRUE(boot.line_after("assert: tasks.cpp:")) << boot.semihost;
}

TEST(Tasks, ManyCreatedAndDeletedLeaveNoHostStackOrMemoryBehind) {
    const auto boot = run("create_delete_cycles");
    EXPECT_EQ(boot.line_after("runs: "), "400") << boot.semihost;
    if (!rtos_testing::on_qemu()) { // only the board gives tasks host stacks
        const auto stacks = boot.line_after("host stacks: ");
        ASSERT_TRUE(stacks) << boot.semihost;
        int before = 0, after = 0;
        ASSERT_EQ(sscanf(stacks->c_str(), "%d -> %d", &before, &after), 2);
        EXPECT_GE(before, 3); // idle, timers, the controller
        EXPECT_EQ(after, before);
    }
    const auto blocks = boot.line_after("heap blocks: ");
    ASSERT_TRUE(blocks);
    unsigned long blocks_before = 0, blocks_after = 0;
    ASSERT_EQ(sscanf(blocks->c_str(), "%lu -> %lu", &blocks_before, &blocks_after), 2);
    EXPECT_EQ(blocks_after, blocks_before);
}

// The watermark is the declared depth less the stack used (on the board: the host stack, never
// below zero).
TEST(Tasks, StackWatermarkFollowsTheStackUse) {
    const auto boot = run("stack_watermark");
    const auto big = boot.line_after("big: ");
    ASSERT_TRUE(big) << boot.semihost;
    unsigned long before = 0, after = 0;
    ASSERT_EQ(sscanf(big->c_str(), "%lu %lu", &before, &after), 2);
    EXPECT_LT(before, 8192u);
    EXPECT_GT(before, 8192u - 2048u);
    EXPECT_LE(after, 8192u - 4096u); // 16 KiB of locals are 4096 words
    if (rtos_testing::on_qemu()) {
        // A line's formatting does not fit the small task's stack on the device: the core's
        // stack limit stops it with a fault (escalated to HardFault) before it writes below.
        EXPECT_EQ(boot.line_after("unexpected exception "), "3") << boot.semihost;
        EXPECT_EQ(boot.line_after("small: "), std::nullopt) << boot.semihost;
    } else {
        EXPECT_EQ(boot.line_after("small: "), "0") << boot.semihost;
    }
}

// A task that runs off the end of its host stack hits the guard page below it: the boot ends
// as a board error that names the task, before anything beside the stack is overwritten.
// On the device the core's stack limit stops it with a fault instead.
TEST(Tasks, OverrunningTheHostStackEndsTheBootNamingTheTask) {
    if (rtos_testing::on_qemu()) {
        GTEST_SKIP() << "only the board gives tasks host stacks";
    }
    const auto boot = run("host_stack_overrun");
    if (rtos_testing::on_qemu()) {
        EXPECT_EQ(boot.line_after("unexpected exception "), "3") << boot.semihost;
    } else {
        EXPECT_EQ(boot.end(), BootEnd::BoardError);
        EXPECT_EQ(boot.outcome.last.detail, "task \"Deep\" overran its host stack");
    }
    EXPECT_FALSE(boot.line_after("dug: ")) << boot.semihost;
}

} // namespace
