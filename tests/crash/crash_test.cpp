// Crash reports byte for byte, and what each crash leaves behind: a reset with the fault
// word for the next boot, or a halt for a debugger.
#include <gtest/gtest.h>

#include <regex>

#include "boot_harness.h"
#include "nvm_fixture.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;
using sim::BootEnd;

// Boots a simulated device that crashes on purpose, then checks the serial log, how the run ended
// and the fault word left in backup SRAM. A Crash value says what to provoke and under which
// conditions; crash() writes it into a fresh board directory, boots the image and returns the run.
// report() cuts the log down to the part from the red banner on, which the tests match by prefix,
// regular expression or substring. The fault word is read from the board directory afterwards, or
// printed by the image itself on a second boot.
struct Crash {
    uint8_t scenario = 0;
    uint32_t nvm_flags = 0;
    bool debugger = false;
    uint32_t boots = 1;
};

BootRun crash(const Crash& c, const std::string& image = "crash_scenarios") {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    // The service in crash_scenarios ends in an endless delay loop, so a boot that does not crash
    // needs this limit to finish.
    setup.time_limit_s = 1;
    setup.boots = c.boots;
    setup.debugger = c.debugger;
    morvik::testing::write_nvm(setup.board_dir, {.flags = c.nvm_flags}, {c.scenario});
    return morvik::testing::boot(image, setup);
}

// The report from the red "[CRASH]" to the end of the serial log.
std::string report(const BootRun& run) {
    const size_t start = run.serial.find("\r\n\x1b[0;31m[CRASH]");
    // With no banner the result is empty. A prefix check rejects that, but a check that some text
    // is absent would accept it.
    return start == std::string::npos ? "" : run.serial.substr(start);
}

struct MessageCase {
    uint8_t scenario;
    const char* head;
};

class CrashMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CrashMessage, FollowsTheThreadContext) {
    const BootRun run = crash({.scenario = GetParam().scenario});
    // rfind with position 0 can match nowhere but at the start, so the banner must open the report
    // and the registers must follow the message directly.
    EXPECT_EQ(report(run).rfind(
                  std::string("\r\n\x1b[0;31m[CRASH][Gui] ") + GetParam().head + "\r\n\tr0 : ", 0),
              0u)
        << run.serial;
}

INSTANTIATE_TEST_SUITE_P(
    Crash, CrashMessage,
    ::testing::Values(MessageCase{1, "boom"}, MessageCase{2, "mavo_assert failed"},
                      MessageCase{3, "Fatal Error"}, MessageCase{4, "mavo_check failed"},
                      MessageCase{7, "AbortHandler"}),
    [](const auto& param_info) { return "Scenario" + std::to_string(param_info.param.scenario); });

TEST(Crash, ReportHasRegistersMemoryAndEndsInAReboot) {
    const BootRun run = crash({.scenario = 1});
    const std::string text = report(run);
    // regex_match has to cover the whole report, so one extra line fails it. The group repeated 12
    // times counts the lines r0 to r11 without checking their order. The heap total is pinned, so
    // a change of heap size needs a change here.
    const std::regex shape(
        "\r\n\x1b\\[0;31m\\[CRASH\\]\\[Gui\\] boom"
        "(\r\n\tr([0-9]|1[01]) : [0-9a-f]+){12}\r\n\tlr : [0-9a-f]+"
        "\r\n\tstack watermark: [0-9]+"
        "\r\n\t     heap total: 2064176\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+"
        "\r\n\n\r\nRebooting system.\r\n\x1b\\[0m\r\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_EQ(run.end(), BootEnd::Reset);
}

TEST(Crash, ArgumentRegistersOfTheFailingCodeAreReportedAsR0ToR3) {
    const std::string text = report(crash({.scenario = 5}));
    // The four values differ, so two registers reported in swapped order would not match.
    EXPECT_NE(
        text.find("\r\n\tr0 : 11111111\r\n\tr1 : 22222222\r\n\tr2 : 33333333\r\n\tr3 : 44444444"),
        std::string::npos)
        << text;
}

TEST(Crash, NextBootFindsTheFaultWordPointingAtCheckSerialLogs) {
    const BootRun run = crash({.scenario = 1, .boots = 2});
    // The first boot sets the marker byte before it crashes, so the second one prints the fault
    // word instead of crashing again.
    EXPECT_EQ(run.outcome.boots, 2u);
    EXPECT_NE(run.serial.find("[Test] \x1b[0mfault word names: Check serial logs\r\n"),
              std::string::npos)
        << run.serial;
    EXPECT_NE(morvik::testing::read_nvm(run.board_dir).fault_data, 0u);
}

// The crashing thread is itself in the middle of a log entry: the report still goes out, and
// the fault word's pointer at the serial log is true.
TEST(Crash, ReportOfAThreadInTheMiddleOfALogEntryReachesTheLog) {
    // Scenario 9 pads a string to 3000000 characters, more than the heap total of 2064176 bytes,
    // hence the out of memory message.
    const std::pair<uint8_t, const char*> cases[] = {{8, "mavo_check failed"},
                                                     {9, "out of memory"}};
    for (auto [scenario, message] : cases) {
        SCOPED_TRACE(message);
        const BootRun run = crash({.scenario = scenario, .boots = 2});
        EXPECT_NE(
            run.serial.find(std::string("\r\n\x1b[0;31m[CRASH][Gui] ") + message + "\r\n\tr0 : "),
            std::string::npos)
            << run.serial;
        EXPECT_NE(run.serial.find("\r\nRebooting system.\r\n"), std::string::npos);
        EXPECT_NE(run.serial.find("fault word names: Check serial logs\r\n"), std::string::npos);
    }
}

TEST(Crash, InAnInterruptNamesTheExceptionAndSkipsTheStack) {
    const std::string text = report(crash({.scenario = 6}));
    EXPECT_EQ(text.rfind("\r\n\x1b[0;31m[CRASH][ISR USART1] in interrupt\r\n", 0), 0u) << text;
    EXPECT_EQ(text.find("stack watermark"), std::string::npos);
}

TEST(Crash, WithTheDebugFlagTheDeviceHaltsAndKeepsNoFaultWord) {
    const BootRun run = crash({.scenario = 1, .nvm_flags = 1});
    EXPECT_EQ(run.end(), BootEnd::Halted) << run.outcome.last.detail;
    EXPECT_NE(
        report(run).find("\r\n\n\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n"),
        std::string::npos)
        << run.serial;
    EXPECT_EQ(morvik::testing::read_nvm(run.board_dir).fault_data, 0u);
}

TEST(Crash, WithADebuggerAttachedTheDeviceStopsAtABreakpoint) {
    const BootRun run = crash({.scenario = 1, .debugger = true});
    EXPECT_EQ(run.end(), BootEnd::Halted);
    EXPECT_NE(run.outcome.last.detail.find("breakpoint"), std::string::npos)
        << run.outcome.last.detail;
}

TEST(Crash, BeforeTheKernelTheContextIsMain) {
    const BootRun run = crash({}, "crash_early");
    EXPECT_EQ(report(run).rfind("\r\n\x1b[0;31m[CRASH][main] before the kernel\r\n", 0), 0u)
        << run.serial;
    EXPECT_EQ(run.end(), BootEnd::Reset);
}

TEST(Crash, StartUpWithInterruptsMaskedFailsItsCheck) {
    // These numbers are read by the crash_masked image and have nothing to do with the list in
    // crash_scenarios.
    for (uint8_t scenario : {1, 2}) {
        SCOPED_TRACE(scenario == 1 ? "mavo_init" : "mavo_run");
        const BootRun run = crash({.scenario = scenario}, "crash_masked");
        EXPECT_EQ(report(run).rfind("\r\n\x1b[0;31m[CRASH][main] mavo_check failed\r\n", 0), 0u)
            << run.serial;
        EXPECT_EQ(run.end(), BootEnd::Reset) << run.outcome.last.detail;
    }
}

} // namespace
