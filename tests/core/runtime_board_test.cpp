// The runtime on the simulated board: each test boots the scenario image with one scenario
// and checks its report, the serial log, or the crash report that ended the boot.
#include <gtest/gtest.h>

#include <string>

#include "boot_harness.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "runtime_scenarios.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;

BootRun run(RuntimeScenario scenario, double time_limit_s = 10) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = time_limit_s;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(scenario)});
    return morvik::testing::boot("runtime_scenarios", setup);
}

// How the boot went, for failure messages.
std::string story(const BootRun& boot) {
    return "boot ended: " + boot.outcome.last.detail + "\nreport:\n" + boot.semihost + "serial:\n" +
           boot.serial;
}

std::string trace_of(const BootRun& boot) {
    return boot.line_after("trace: ").value_or("<no trace> " + story(boot));
}

// The crash report names the context in brackets, then the message, then the registers.
void expect_crash(const BootRun& boot, const std::string& message) {
    size_t report = boot.serial.find("\x1b[0;31m[CRASH]");
    ASSERT_NE(report, std::string::npos) << story(boot);
    EXPECT_NE(boot.serial.find("] " + message + "\r\n\tr0 : ", report), std::string::npos)
        << boot.serial;
    EXPECT_FALSE(boot.line_after("returned")) << boot.semihost;
}

// ---- Log ---------------------------------------------------------------------------------

TEST(RuntimeLog, OneEntryOnTheWireIsTheTickTheColouredLevelTheTagAndTheMessage) {
    BootRun boot = run(RuntimeScenario_log_entry);
    auto line = boot.line_after("entry tick: ");
    ASSERT_TRUE(line) << story(boot);
    unsigned long tick = 0;
    int calls = 0, suppressed = -1;
    ASSERT_EQ(sscanf(line->c_str(), "%lu calls: %d then: %d", &tick, &calls, &suppressed), 3);
    const std::string entry =
        std::to_string(tick) + " \x1b[0;32m[I][Morvik] \x1b[0mBoot mode 1\r\n";
    EXPECT_NE(boot.serial.find(entry), std::string::npos) << boot.serial;
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(suppressed, 0);
    EXPECT_EQ(boot.serial.find("hidden"), std::string::npos);
}

TEST(RuntimeLog, InterruptOutputGoesStraightOutButIsDroppedWhileAThreadIsMidEntry) {
    BootRun boot = run(RuntimeScenario_log_from_interrupt);
    size_t open = boot.serial.find("[<isr>");
    ASSERT_NE(open, std::string::npos) << boot.serial;
    size_t entry = boot.serial.find("[I][T] \x1b[0mmid\r\n]", open);
    EXPECT_NE(entry, std::string::npos) << boot.serial;
    EXPECT_EQ(boot.serial.find("<isr>", open + 6), std::string::npos) << boot.serial;
    EXPECT_EQ(boot.serial.find("never printed"), std::string::npos);
}

TEST(RuntimeLog, AHigherPriorityThreadWaitsForTheEntryItInterrupted) {
    BootRun boot = run(RuntimeScenario_log_threads_do_not_interleave);
    auto entries = morvik::testing::summarize(morvik::testing::parse_log(boot.serial));
    std::vector<std::string> ours;
    for (const auto& entry : entries) {
        if (entry.find("-entry") != std::string::npos) {
            ours.push_back(entry);
        }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"I Low low-entry", "I High high-entry"}))
        << boot.serial;
}

// ---- Heap --------------------------------------------------------------------------------

TEST(RuntimeHeap, TotalZeroingAndReallocOnTheBoard) {
    BootRun boot = run(RuntimeScenario_heap_figures);
    EXPECT_EQ(boot.line_after("heap total: "), "2064176 took: 112 aligned: 1") << story(boot);
    EXPECT_EQ(boot.line_after("reused: "), "1 zeroed: 1");
    EXPECT_EQ(boot.line_after("realloc kept: "), "1 null: 1 restored: 1");
    EXPECT_EQ(boot.line_after("realloc after merge: "), "adjacent 1 reused 1 kept 1 rest zeroed 1");
    EXPECT_EQ(boot.line_after("strdup: "), "Morvik calloc zeroed: 1 minimum: 1");
    EXPECT_EQ(boot.line_after("thread trace: untraced "), "1 holding 112 after 0");
}

TEST(RuntimeHeap, RequestsThatCannotBeMetCrashWithTheirReason) {
    const std::pair<RuntimeScenario, const char*> cases[] = {
        {RuntimeScenario_heap_zero_size_crash, "malloc(0)"},
        {RuntimeScenario_heap_calloc_overflow_crash, "out of memory"},
        {RuntimeScenario_heap_in_interrupt_crash, "memmgt in ISR"},
        {RuntimeScenario_heap_double_free_crash, "FreeRTOS Assert"},
    };
    for (auto [scenario, message] : cases) {
        SCOPED_TRACE(message);
        BootRun boot = run(scenario);
        expect_crash(boot, message);
        EXPECT_NE(boot.serial.find("\r\n\t     heap total: 2064176\r\n"), std::string::npos);
    }
}

// ---- Synchronisation ---------------------------------------------------------------------

TEST(RuntimeSync, StatusCodesFromThreadsAndInterrupts) {
    BootRun boot = run(RuntimeScenario_sync_basics);
    EXPECT_EQ(boot.line_after("binary: "), "0 -3") << boot.semihost;
    // From an interrupt only timeout 0 is allowed; a full semaphore refuses a release.
    EXPECT_EQ(boot.line_after("counting from interrupt: "), "-4 0 0 0 then -3 count 3 space 0");
    // A timeout from an interrupt is refused; two fit, the third finds the queue full.
    EXPECT_EQ(boot.line_after("queue from interrupt: "), "-4 0 0 -3 count: 2");
    // 0x800000 is the top usable bit; WaitAll with bit 1 missing fails at once and clears
    // nothing; WaitAny takes bit 0 and clears it.
    EXPECT_EQ(boot.line_after("flags: "), "800000 800000 fffffffd 1 1 0");
    EXPECT_EQ(boot.line_after("stream: "), "16 0 16");
    EXPECT_EQ(boot.line_after("mutex: "), "not held -3 isr -6 timed -2 after 10 immediate -3");
}

TEST(RuntimeSync, ARecursiveMutexNeedsAsManyReleasesAsTakes) {
    BootRun boot = run(RuntimeScenario_sync_recursive_mutex);
    EXPECT_EQ(trace_of(boot), "b-3 a1 a2 bgot a3");
}

TEST(RuntimeSync, EventFlagsAbove24BitsCrash) {
    expect_crash(run(RuntimeScenario_sync_event_flag_limit_crash), "mavo_check failed");
}

TEST(RuntimeSync, NullHandlesAndAZeroTimerPeriodFailTheCallersCheck) {
    const RuntimeScenario cases[] = {
        RuntimeScenario_sync_semaphore_space_null_crash,
        RuntimeScenario_sync_queue_space_null_crash,
        RuntimeScenario_sync_kernel_timer_zero_crash,
    };
    for (RuntimeScenario scenario : cases) {
        SCOPED_TRACE(scenario);
        BootRun boot = run(scenario);
        expect_crash(boot, "mavo_check failed");
        EXPECT_NE(boot.serial.find("[CRASH][Runner] mavo_check failed"), std::string::npos)
            << boot.serial;
    }
}

TEST(RuntimeSync, KernelTimerRunsInTheTimerThreadUntilStopped) {
    BootRun boot = run(RuntimeScenario_sync_kernel_timer);
    EXPECT_EQ(boot.line_after("kernel timer: "), "idle 0 fires 4 after stop 4 in TimersSrv")
        << boot.semihost;
}

// ---- Records -----------------------------------------------------------------------------

TEST(RuntimeRecord, OpenWaitsForThePublicationAndWakesAtOnce) {
    EXPECT_EQ(trace_of(run(RuntimeScenario_record_open_waits_for_create)),
              "wait create got after again");
}

TEST(RuntimeRecord, TimedOpensGiveUpAndALaterCreateStillWorks) {
    BootRun boot = run(RuntimeScenario_record_timeouts);
    EXPECT_EQ(boot.line_after("records: "), "(nil) after 0, (nil) after 100, then 1")
        << boot.semihost;
}

TEST(RuntimeRecord, MisuseCrashes) {
    expect_crash(run(RuntimeScenario_record_close_unopened_crash), "Closed more times than opened");
    expect_crash(run(RuntimeScenario_record_create_twice_crash), "mavo_check failed");
}

// ---- Publish/subscribe and state ---------------------------------------------------------

TEST(RuntimePubSub, NewestSubscriberFirstAndStateSubscribersSeeTheEditedValue) {
    EXPECT_EQ(trace_of(run(RuntimeScenario_pubsub_order)), "none B:m A:m A:m zero:0 state:42");
}

TEST(RuntimePubSub, AnUnsubscribeDuringAPublishWaitsForItAndTakesEffectAfter) {
    EXPECT_EQ(trace_of(run(RuntimeScenario_pubsub_unsubscribe_during_publish)),
              "B:1 A:1 unsubscribed A:2");
}

TEST(RuntimePubSub, MisuseCrashes) {
    expect_crash(run(RuntimeScenario_pubsub_unsubscribe_unknown_crash), "mavo_check failed");
    expect_crash(run(RuntimeScenario_state_release_unacquired_crash), "mavo_check failed");
}

TEST(RuntimePubSub, StateHeldLongerThanFiveSecondsCrashesTheWaiter) {
    BootRun boot = run(RuntimeScenario_state_acquire_timeout_crash, 12);
    expect_crash(boot, "mavo_check failed");
    EXPECT_GE(boot.outcome.last.device_seconds, 5.0);
    EXPECT_LT(boot.outcome.last.device_seconds, 6.0);
}

// ---- Event loop --------------------------------------------------------------------------

TEST(RuntimeEventLoop, TraceOfEachScenario) {
    const std::pair<RuntimeScenario, const char*> cases[] = {
        // A queue that already holds a message is served in the first iteration.
        {RuntimeScenario_loop_prefilled_queue, "msg7 returned freed"},
        // Two messages make one waiting entry, served one per iteration around the custom
        // event of the same wake.
        {RuntimeScenario_loop_one_item_per_iteration, "q1 c1 q2 freed"},
        // Unsubscribed in its own callback: never called again; its queue is free to go.
        {RuntimeScenario_loop_unsubscribe_in_own_callback, "cb1 left3 freed"},
        // Stop before the waiting item: not called.
        {RuntimeScenario_loop_stop_with_waiting_items, "called0 freed"},
        // What came with the stop is handled by the next run, in the usual order.
        {RuntimeScenario_loop_stop_keeps_other_events, "first q1 c4 t left0 freed"},
        // Freeing another loop of the thread leaves this loop's exit signal in place.
        {RuntimeScenario_loop_free_keeps_other_loops_signal,
         "signal1 handled1 stopped freed removed1"},
        {RuntimeScenario_loop_custom_events_merge, "c7 freed"},
        // Fires once, and its object can be subscribed again from its own callback.
        {RuntimeScenario_loop_once_subscription, "once level freed"},
        // Three releases: the edge subscription is called once, the level one three times.
        {RuntimeScenario_loop_edge_and_level, "e l l l edge3 freed"},
        {RuntimeScenario_loop_notified_from_interrupt, "isr9 c4 freed"},
        // The stream buffer notifies only once its trigger level is reached.
        {RuntimeScenario_loop_stream_buffer_trigger_level, "more got4 freed"},
        // One waiting item per iteration: the due timer fires between two messages.
        {RuntimeScenario_loop_timer_between_busy_items, "q1 t q2 q3 freed"},
    };
    for (auto [scenario, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(trace_of(run(scenario)), expected);
    }
}

TEST(RuntimeEventLoop, NotificationsLeftAtFreeAreLoggedAtDebug) {
    BootRun boot = run(RuntimeScenario_loop_stop_with_waiting_items);
    EXPECT_NE(boot.serial.find("[D][MavoEventLoop] \x1b[0mSome events were not processed: 0x1\r\n"),
              std::string::npos)
        << boot.serial;
}

TEST(RuntimeEventLoop, MisuseCrashes) {
    expect_crash(run(RuntimeScenario_loop_free_with_waiting_items_crash), "mavo_check failed");
    expect_crash(run(RuntimeScenario_loop_subscribe_from_other_thread_crash), "mavo_check failed");
}

// ---- Event loop timers and tick ------------------------------------------------------------

TEST(RuntimeEventLoopTimer, TraceOfEachScenario) {
    const std::pair<RuntimeScenario, const char*> cases[] = {
        {RuntimeScenario_timer_start_then_stop, "stop freed"},
        {RuntimeScenario_timer_start_twice, "a20 stop freed"},
        // Held up for 35 ticks: one late fire, then back on the 10-tick grid.
        {RuntimeScenario_timer_periodic_keeps_phase, "p35 p40 freed"},
        {RuntimeScenario_timer_same_tick_order, "c5 a10 b10 freed"},
        {RuntimeScenario_timer_is_running, "queued0 applied1 fired0 after0 freed"},
        {RuntimeScenario_timer_restart_resets_phase, "p14 p24 interval10 freed"},
        // Held up for 30 ticks: three catch-up ticks at once, then the next on time.
        {RuntimeScenario_timer_tick_catch_up, "t30 t30 t30 t40 freed"},
        {RuntimeScenario_timer_free_in_own_callback, "p stop freed"},
    };
    for (auto [scenario, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(trace_of(run(scenario)), expected);
    }
}

TEST(RuntimeEventLoopTimer, NothingMayFollowAFree) {
    expect_crash(run(RuntimeScenario_timer_request_after_free_crash), "mavo_check failed");
}

TEST(RuntimeEventLoopTimer, RestartOfAPeriodicTimerThatNeverRanCrashesInTheCaller) {
    BootRun boot = run(RuntimeScenario_timer_restart_never_started_crash);
    EXPECT_NE(boot.serial.find("[CRASH][Runner] mavo_check failed\r\n"), std::string::npos)
        << story(boot);
    EXPECT_EQ(boot.end(), sim::BootEnd::Reset) << story(boot);
}

} // namespace
