// The non-volatile record across boots of the updater image: validation, migration, reset,
// the boot mode and the version address.
#include <gtest/gtest.h>

#include <algorithm>

#include "boot_harness.h"
#include "device_log.h"
#include "nvm_fixture.h"

namespace {

using morvik::testing::NvmRecord;

struct Boot {
    NvmRecord after;
    std::vector<std::string> log;
};

Boot boot_with(const std::optional<NvmRecord>& before) {
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 0.2;
    if (before) {
        morvik::testing::write_nvm(setup.board_dir, *before);
    }
    const auto run = morvik::testing::boot("morvik-updater", setup);
    EXPECT_EQ(run.end(), sim::BootEnd::TimeLimit) << run.outcome.last.detail;
    return {morvik::testing::read_nvm(run.board_dir),
            morvik::testing::summarize(morvik::testing::parse_log(run.serial))};
}

bool logged(const Boot& boot, const std::string& line) {
    return std::find(boot.log.begin(), boot.log.end(), line) != boot.log.end();
}

// The image's Version record lives in the image window below 4 GiB.
void expect_version_address(const NvmRecord& record) {
    EXPECT_GE(record.version_address, 0x10000000u);
    EXPECT_LT(record.version_address, 0x20000000u);
}

struct ResetCase {
    const char* name;
    std::optional<NvmRecord> before;
};

class NvmReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(NvmReset, MakesAFreshRecordAndSaysSo) {
    const Boot boot = boot_with(GetParam().before);
    EXPECT_EQ(boot.after.magic, 0xB00B0005u);
    EXPECT_EQ(boot.after.version, 2u);
    EXPECT_EQ(boot.after.flags, 0u);
    EXPECT_EQ(boot.after.boot_mode, 0u);
    EXPECT_EQ(boot.after.fault_data, 0u);
    EXPECT_EQ(boot.after.switch_pos, 0u);
    expect_version_address(boot.after);
    EXPECT_TRUE(logged(boot, "W MavoHalNvm Data was reset")) << ::testing::PrintToString(boot.log);
    EXPECT_TRUE(logged(boot, "I Morvik Boot mode 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Nvm, NvmReset,
    ::testing::Values(ResetCase{"NoRecord", std::nullopt},
                      ResetCase{"LayoutZero", NvmRecord{.version = 0, .flags = 1, .boot_mode = 1}},
                      ResetCase{"WrongMagic", NvmRecord{.magic = 0xB00B0004, .flags = 1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Nvm, LayoutOneIsMigratedKeepingFlagsBootModeAndFaultWord) {
    const Boot boot = boot_with(NvmRecord{
        .version = 1, .flags = 0x4, .boot_mode = 0x101, .fault_data = 0x1234, .switch_pos = 7});
    EXPECT_EQ(boot.after.version, 2u);
    EXPECT_EQ(boot.after.flags, 0x4u);
    EXPECT_EQ(boot.after.boot_mode, 0x101u);
    EXPECT_EQ(boot.after.fault_data, 0x1234u);
    EXPECT_EQ(boot.after.switch_pos, 7u);
    expect_version_address(boot.after);
    // The boot mode is read back as its low byte.
    EXPECT_TRUE(logged(boot, "I Morvik Boot mode 1")) << ::testing::PrintToString(boot.log);
    EXPECT_FALSE(logged(boot, "W MavoHalNvm Data was reset"));
}

TEST(Nvm, NewerLayoutIsKeptAsStored) {
    const Boot boot = boot_with(NvmRecord{.version = 3, .flags = 0x8, .switch_pos = 9});
    EXPECT_EQ(boot.after.version, 3u);
    EXPECT_EQ(boot.after.flags, 0x8u);
    EXPECT_EQ(boot.after.switch_pos, 9u);
    expect_version_address(boot.after);
    EXPECT_FALSE(logged(boot, "W MavoHalNvm Data was reset"));
}

TEST(Nvm, EveryBootWritesTheSameVersionAddress) {
    const Boot first = boot_with(std::nullopt);
    const Boot second = boot_with(NvmRecord{.version_address = 0xDEADBEEF});
    EXPECT_EQ(first.after.version_address, second.after.version_address);
}

} // namespace
