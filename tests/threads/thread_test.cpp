// Threads on the board: life cycle and its callbacks, delays in ticks, flags, application ids,
// and the checks that end in a crash.
#include <gtest/gtest.h>

#include "boot_harness.h"
#include "device_log.h"
#include "nvm_fixture.h"

namespace {

using morvik::testing::BootRun;

BootRun scenario(uint8_t number) {
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 0.5;
    morvik::testing::write_nvm(setup.board_dir, {}, {number});
    return morvik::testing::boot("thread_scenarios", setup);
}

// The "Test" entries of a run.
std::vector<std::string> reports(const BootRun& run) {
    std::vector<std::string> lines;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        if (entry.tag == "Test") {
            lines.push_back(entry.message);
        }
    }
    return lines;
}

TEST(Thread, StatesArriveInOrderTheLastInTheScrubber) {
    const auto lines = reports(scenario(1));
    ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "states: Starting@Runner Running@Worker Stopping@Worker Stopped@Init");
    EXPECT_EQ(lines[1], "return code: 7");
}

TEST(Thread, DelaysCountWholeTicksAfterThePartialOne) {
    const auto lines = reports(scenario(2));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "delay_ms(10) took 11 ticks");
    EXPECT_EQ(lines[1], "delay_ms(0) took 0 ticks");
}

TEST(Thread, FlagResultsAndErrors) {
    const std::vector<std::string> expected = {
        "set bit 31: fffffffc",           "set null: fffffffc", "wait no timeout: fffffffd",
        "wait 5: fffffffe after 5 ticks", "set 0x5: 00000005",  "wait all 0x5: 00000005",
        "after clear: fffffffd",          "scenario 3 done",
    };
    EXPECT_EQ(reports(scenario(3)), expected);
}

TEST(Thread, WaitAllCollectsFlagsAcrossWakes) {
    const auto lines = reports(scenario(4));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "wait all 0x3: 00000003");
}

TEST(Thread, FailedWaitsConsumeNoFlags) {
    const std::vector<std::string> expected = {
        "wait all 0x3 now: fffffffd",
        "wait all 0x3 for 5: fffffffe",
        "wait any 0x1: 00000001",
        "consumed: fffffffd",
        "scenario 7 done",
    };
    EXPECT_EQ(reports(scenario(7)), expected);
}

TEST(Thread, ApplicationIds) {
    const std::vector<std::string> expected = {
        "null id: system",      "own: runner",     "child appid: runner",
        "child appid: unknown", "scenario 5 done",
    };
    EXPECT_EQ(reports(scenario(5)), expected);
}

TEST(Thread, LargestStackAndPriorityAreAccepted) {
    const auto lines = reports(scenario(6));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "largest stack accepted");
}

struct CrashCase {
    const char* name;
    uint8_t scenario;
    const char* report_head;
};

class ThreadCheck : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ThreadCheck, Crashes) {
    const BootRun run = scenario(GetParam().scenario);
    EXPECT_NE(run.serial.find(std::string("[CRASH]") + GetParam().report_head + "\r\n"),
              std::string::npos)
        << run.serial;
    EXPECT_EQ(run.end(), sim::BootEnd::Reset);
}

INSTANTIATE_TEST_SUITE_P(
    Thread, ThreadCheck,
    ::testing::Values(CrashCase{"JoinSelf", 20, "[Runner] mavo_check failed"},
                      CrashCase{"StartTwice", 21, "[Runner] mavo_check failed"},
                      CrashCase{"Stack262144", 22, "[Runner] mavo_check failed"},
                      CrashCase{"Stack0", 23, "[Runner] mavo_check failed"},
                      CrashCase{"Stack1026", 24, "[Runner] mavo_check failed"},
                      CrashCase{"Priority32", 25, "[Runner] mavo_check failed"},
                      CrashCase{"ServiceReturns", 26, "[Svc] Service threads MUST NOT return"},
                      CrashCase{"JoinService", 27, "[Runner] mavo_check failed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
