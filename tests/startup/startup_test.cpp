// The image's start-up with a service table of its own: order, priorities, log lines, the
// start-up hook's thread, and that two identical boots print identical logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "boot_harness.h"
#include "device_log.h"
#include "nvm_fixture.h"

namespace {

using morvik::testing::BootSetup;
using morvik::testing::parse_log;
using morvik::testing::summarize;

std::vector<std::string> boot_summary(bool debug_flag) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 0.5;
    morvik::testing::write_nvm(setup.board_dir, {.flags = debug_flag ? 1u : 0u});
    const auto run = morvik::testing::boot("startup_services", setup);
    EXPECT_EQ(run.end(), sim::BootEnd::TimeLimit) << run.outcome.last.detail << run.serial;
    return summarize(parse_log(run.serial));
}

// The entries of `all` that are also in `wanted`, in the order they came.
std::vector<std::string> in_order(const std::vector<std::string>& all,
                                  const std::vector<std::string>& wanted) {
    std::vector<std::string> seen;
    for (const auto& line : all) {
        if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) {
            seen.push_back(line);
        }
    }
    return seen;
}

TEST(Startup, ServicesStartInTableOrderEachRunningUntilItBlocks) {
    const std::vector<std::string> expected = {
        "I Morvik Boot mode 0",
        "I SvcStartup Starting 3 services",
        "D SvcStartup Starting service Alpha",
        "I Test Alpha runs at 16 as alpha",
        "D SvcStartup Starting service Beta",
        "I Test Beta runs at 16 as beta",
        "D SvcStartup Starting service Gamma",
        "I Test Gamma runs at 16 as gamma",
        "I SvcStartup Running 1 startup hooks",
        "I Test hook runs in Hook thread as driver",
        "I Morvik Startup complete",
        "I Test heap after hook: balanced (0 bytes)",
    };
    const auto log = boot_summary(true);
    EXPECT_EQ(in_order(log, expected), expected) << ::testing::PrintToString(log);
}

TEST(Startup, DebugEntriesAppearOnlyWithTheDebugFlag) {
    const auto log = boot_summary(false);
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) {
        return l[0] == 'D';
    })) << ::testing::PrintToString(log);
    EXPECT_NE(std::find(log.begin(), log.end(), "I Morvik Startup complete"), log.end());
}

TEST(Startup, VersionBlockComesFirstWithTheBuildRecord) {
    const auto log = boot_summary(false);
    const auto version = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.rfind("I Morvik \r\n\tFirmware version:\t", 0) == 0;
    });
    ASSERT_NE(version, log.end()) << ::testing::PrintToString(log);
    EXPECT_NE(version->find("\r\n\tBuild date:\t\t"), std::string::npos);
    EXPECT_NE(version->find(" (0)\r\n\tGit Branch:\t\t"), std::string::npos) << *version;
    EXPECT_EQ(version->find("(dirty)"), std::string::npos);
    EXPECT_LT(version - log.begin(),
              std::find(log.begin(), log.end(), "I Morvik Boot mode 0") - log.begin());
}

TEST(Startup, TwoBootsWithTheSameInputsPrintTheSameBytes) {
    std::string logs[2];
    for (auto& log : logs) {
        BootSetup setup;
        setup.board_dir = morvik::testing::fresh_board_dir();
        setup.time_limit_s = 0.5;
        log = morvik::testing::boot("startup_services", setup).serial;
    }
    EXPECT_FALSE(logs[0].empty());
    EXPECT_EQ(logs[0], logs[1]);
}

} // namespace
