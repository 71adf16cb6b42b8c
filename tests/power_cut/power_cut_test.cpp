// Power cuts on the board: after a cut, flash and the card hold what was written up to it, the
// flash unit being written is damaged (neither old nor new), the card block being written keeps
// its old contents, the rest is as before; the next boot starts as after power-on and finds the
// same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "device_log.h"
#include "power_cut_layout.h"
#include "sim/models/rcc.h"
#include "sim/parts/sd_card.h"
#include "sim/power_cut.h"

namespace {

namespace fs = std::filesystem;
using morvik::testing::BootRun;
using morvik::testing::BootSetup;
using Cut = sim::PowerCutOptions;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCardBytes = 8ull << 20;

uint64_t unit_offset(uint32_t unit) {
    return unit < kPages ? uint64_t(kFirstPage + unit) * kPageBytes
                         : uint64_t(kFirstBlock + unit - kPages) * kBlockBytes;
}
uint32_t unit_size(uint32_t unit) {
    return unit < kPages ? kPageBytes : kBlockBytes;
}
fs::path unit_file(const fs::path& dir, uint32_t unit) {
    return dir / (unit < kPages ? "flash.bin" : sim::parts::kCardImageFile);
}

Bytes contents(uint32_t unit, uint8_t (*byte)(uint32_t, uint32_t)) {
    Bytes bytes(unit_size(unit));
    for (uint32_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = byte(unit, i);
    }
    return bytes;
}

Bytes read_unit(const fs::path& dir, uint32_t unit) {
    Bytes bytes(unit_size(unit));
    std::ifstream in(unit_file(dir, unit), std::ios::binary);
    in.seekg(std::streamoff(unit_offset(unit)));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// A board whose flash pages and card blocks of the layout hold their old contents.
fs::path prepared_board() {
    fs::path dir = morvik::testing::fresh_board_dir();
    {
        Bytes flash(2048 * 1024, 0xFF);
        std::ofstream(dir / "flash.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
        std::ofstream card(dir / sim::parts::kCardImageFile, std::ios::binary);
        card.close();
        fs::resize_file(dir / sim::parts::kCardImageFile, kCardBytes);
    }
    for (uint32_t unit = 0; unit < kUnits; ++unit) {
        const Bytes old = contents(unit, old_byte);
        std::fstream out(unit_file(dir, unit), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(std::streamoff(unit_offset(unit)));
        out.write(reinterpret_cast<const char*>(old.data()), std::streamsize(old.size()));
    }
    return dir;
}

BootRun boot(const fs::path& dir, const Cut& cut = {}, uint32_t boots = 1) {
    BootSetup setup;
    setup.board_dir = dir;
    setup.time_limit_s = 1.0 * boots;
    setup.boots = boots;
    setup.values.of<Cut>() = cut;
    return morvik::testing::boot("power_cut_image", setup);
}

std::vector<std::string> reports(const BootRun& run) {
    std::vector<std::string> lines;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        if (entry.tag == "Test") {
            lines.push_back(entry.message);
        }
    }
    return lines;
}

// What the board folder holds per unit, as the image classifies it (n new, o old, e erased,
// d damaged).
std::string units_on_board(const fs::path& dir) {
    std::string state;
    for (uint32_t unit = 0; unit < kUnits; ++unit) {
        const Bytes bytes = read_unit(dir, unit);
        const bool erased =
            std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
        state += bytes == contents(unit, new_byte)   ? 'n'
                 : bytes == contents(unit, old_byte) ? 'o'
                 : erased                            ? 'e'
                                                     : 'd';
    }
    return state;
}

constexpr uint32_t kPowerOn = sim::Rcc::kPowerOnResetFlags;

std::string after_power_on(const std::string& units) {
    char line[80];
    snprintf(line, sizeof line, "flags 0x%08x card 1 units %s", unsigned(kPowerOn), units.c_str());
    return line;
}

struct CountCase {
    const char* name;
    Cut cut;
    const char* units; // after the cut: pages 253..255, then card blocks 100..103
    const char* detail;
};
void PrintTo(const CountCase& c, std::ostream* out) {
    *out << c.name;
}

class PowerCutAt : public ::testing::TestWithParam<CountCase> {};

// Each page is one erase and 64 bursts of 128 bytes: flash operations 1, 66 and 131 erase.
TEST_P(PowerCutAt, KeepsWhatWasWrittenLosesTheUnitInFlightAndTheNextBootRuns) {
    const CountCase& c = GetParam();
    const fs::path dir = prepared_board();
    const BootRun cut = boot(dir, c.cut);
    EXPECT_EQ(cut.end(), sim::BootEnd::PowerLoss) << cut.outcome.last.detail;
    EXPECT_EQ(cut.outcome.last.detail, c.detail);
    EXPECT_EQ(sim::exit_status(cut.outcome), 8);
    const auto before = reports(cut);
    ASSERT_FALSE(before.empty()) << cut.serial;
    EXPECT_EQ(before.back(), "writing") << "the cut came before the end";
    EXPECT_EQ(units_on_board(dir), c.units);

    // The next boot starts as after power-on, sees the same and writes everything.
    const BootRun again = boot(dir);
    EXPECT_EQ(again.end(), sim::BootEnd::Reset) << again.outcome.last.detail;
    EXPECT_EQ(reports(again),
              (std::vector<std::string>{after_power_on(c.units), "writing", "written"}))
        << again.serial;
    EXPECT_EQ(units_on_board(dir), "nnnnnnn");
}

INSTANTIATE_TEST_SUITE_P(
    Board, PowerCutAt,
    ::testing::Values(
        CountCase{"FirstErase",
                  {Cut::At::FlashOperation, 1},
                  "doooooo",
                  "power cut during flash operation 1 (page erase at 0x081FA000)"},
        CountCase{"FirstBurst",
                  {Cut::At::FlashOperation, 2},
                  "doooooo",
                  "power cut during flash operation 2 (programming 128 bytes at 0x081FA000)"},
        CountCase{"SecondErase",
                  {Cut::At::FlashOperation, 66},
                  "ndooooo",
                  "power cut during flash operation 66 (page erase at 0x081FC000)"},
        CountCase{"LastBurst",
                  {Cut::At::FlashOperation, 195},
                  "nndoooo",
                  "power cut during flash operation 195 (programming 128 bytes at 0x081FFF80)"},
        CountCase{"FirstCardBlock",
                  {Cut::At::CardWrite, 1},
                  "nnnoooo",
                  "power cut while the card programmed block 100 (write 1)"},
        CountCase{"LastCardBlock",
                  {Cut::At::CardWrite, 4},
                  "nnnnnno",
                  "power cut while the card programmed block 103 (write 4)"}),
    [](const ::testing::TestParamInfo<CountCase>& each) { return std::string(each.param.name); });

// Cuts at device times across the writes: whatever the time, the units written before it are
// new, at most one (a flash page) is damaged or left erased, the rest old.
TEST(PowerCut, AtADeviceTimeLeavesAPrefixWrittenAndAtMostOneUnitInBetween) {
    // From halfway through the first erase to the reset after the last card block.
    const double start =
        boot(prepared_board(), {Cut::At::FlashOperation, 1}).outcome.last.device_seconds;
    const BootRun whole = boot(prepared_board());
    ASSERT_EQ(whole.end(), sim::BootEnd::Reset);
    const double end = whole.outcome.last.device_seconds;
    ASSERT_LT(start, end);
    // Card blocks (the last four units) are only ever new or old.
    const std::regex shape("n*[de]?o{4,}|nnnn*o*");
    std::set<std::string> seen;
    for (int step = 0; step <= 8; ++step) {
        const double at = start + (end - start) * step / 8.0;
        SCOPED_TRACE(at);
        const fs::path dir = prepared_board();
        const BootRun cut = boot(dir, {Cut::At::DeviceTime, 0, at});
        ASSERT_EQ(cut.end(), sim::BootEnd::PowerLoss) << cut.outcome.last.detail;
        EXPECT_NEAR(cut.outcome.last.device_seconds, at, 1e-6);
        const std::string units = units_on_board(dir);
        EXPECT_TRUE(std::regex_match(units, shape)) << units;
        seen.insert(units);
        const BootRun again = boot(dir);
        const auto after = reports(again);
        ASSERT_FALSE(after.empty()) << again.serial;
        EXPECT_EQ(after[0], after_power_on(units));
    }
    EXPECT_GE(seen.size(), 3u) << "the samples should fall into several units";
}

// One run: the cut in its first boot, the second boot powers up and completes the writes.
TEST(PowerCut, ARunBootsAgainAfterTheCutAndOnlyTheChosenBootIsCut) {
    const fs::path dir = prepared_board();
    const BootRun run = boot(dir, {Cut::At::FlashOperation, 66}, 2);
    EXPECT_EQ(run.outcome.boots, 2u);
    EXPECT_EQ(run.end(), sim::BootEnd::Reset);
    const auto lines = reports(run);
    ASSERT_EQ(lines.size(), 5u) << run.serial; // boot 1: two lines; boot 2: three
    EXPECT_EQ(lines[2], after_power_on("ndooooo"));
    EXPECT_EQ(lines[4], "written");
    EXPECT_EQ(units_on_board(dir), "nnnnnnn");

    // Cut in the second boot only: the first writes everything, the second is cut at the
    // first erase, over contents that are new by then.
    const fs::path second = prepared_board();
    const BootRun late = boot(second, {Cut::At::FlashOperation, 1, 0, 2}, 2);
    EXPECT_EQ(late.outcome.boots, 2u);
    EXPECT_EQ(late.end(), sim::BootEnd::PowerLoss);
    EXPECT_EQ(units_on_board(second), "dnnnnnn");
}

} // namespace
