// The board layer on the board: one boot per scenario of the hal_scenarios image, checked by
// its reports, its serial log and what the chip models recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "boot_harness.h"
#include "device_log.h"
#include "hal_scenarios.h"
#include "nvm_fixture.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/factory_data.h"
#include "sim/models/flash.h"
#include "sim/models/gpio.h"
#include "sim/models/icache.h"
#include "sim/models/rcc.h"
#include "sim/models/rng.h"
#include "sim/models/state_file.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;
using Kind = sim::FlashController::Operation::Kind;

constexpr const char* kCrashRunner = "[CRASH][Runner] ";

std::string done(HalScenario s) {
    return "scenario " + std::to_string(int(s)) + " done";
}

BootSetup setup_for(HalScenario s, double time_limit_s = 0.5) {
    BootSetup setup;
    // The image writes its log to the trace port from its first line; the log port's copy
    // would repeat it.
    setup.serial_lines["usart6"] = sim::SerialEndpoint{};
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = time_limit_s;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(s)});
    return setup;
}

BootRun boot(const BootSetup& setup) {
    return morvik::testing::boot("hal_scenarios", setup);
}
BootRun boot(HalScenario s) {
    return boot(setup_for(s));
}

std::vector<std::string> entries(const BootRun& run, const std::string& tag) {
    std::vector<std::string> lines;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        if (entry.tag == tag) {
            lines.push_back(entry.message);
        }
    }
    return lines;
}
std::vector<std::string> reports(const BootRun& run) {
    return entries(run, "Test");
}

// Writes `text()` into the board folder when the boot ends (the boot runs in a process of its
// own; files are how its models speak to the test).
void keep_on_boot_end(sim::Board& board, const std::string& file,
                      std::function<std::string()> text) {
    board.on_boot_end([&board, file, text = std::move(text)] {
        std::ofstream(board.folder().file(file)) << text();
    });
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --- Buses and pins ---------------------------------------------------------------------------

TEST(HalBus, SecondEnableCrashesForUsart1ButNotForAPort) {
    const BootRun run = boot(HalScenario::BusEnableTwice);
    EXPECT_EQ(reports(run), (std::vector<std::string>{"GPIOA enabled twice", "USART1 enabled"}));
    EXPECT_TRUE(contains(run.serial, std::string(kCrashRunner) + "mavo_check failed"))
        << run.serial;
    EXPECT_EQ(run.end(), sim::BootEnd::Reset);
}

TEST(HalBus, EveryTableBitActsOnTheRccAndApbStatesHold) {
    const auto lines = reports(boot(HalScenario::BusTable));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "bus table: 74 checked, 0 wrong") << ::testing::PrintToString(lines);
}

TEST(HalGpio, OutputModeReleasesTheExtiLineAndLine6TakesOneCallback) {
    const BootRun run = boot(HalScenario::OutputReleasesExtiLine);
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "interrupt mode: imr 1 rpr 1 rtsr 1 port 2",
                                "output mode: imr 0 rpr 0 rtsr 0",
                            }));
    EXPECT_TRUE(contains(run.serial, std::string(kCrashRunner) + "mavo_check failed"));
}

// Runs `action` `ms` milliseconds after the core reached its final clock. (Events are kept in
// cycles: one set in device time before the clock change would come early.)
void after_clock_setup(sim::Board& board, uint32_t ms, std::function<void()> action) {
    constexpr uint32_t kFinalHz = 160'000'000;
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&board, ms, action = std::move(action), poll] {
        if (board.clock().core_hz() == kFinalHz) {
            board.clock().schedule(sim::Cycles(ms) * (kFinalHz / 1000), action);
        } else {
            board.clock().schedule(1000, *poll);
        }
    };
    board.clock().schedule(1000, *poll);
}

TEST(HalGpio, EdgesDrivenByTheBoardReachTheCallbackUntilDisabled) {
    BootSetup setup = setup_for(HalScenario::EdgeFromBoard, 0.6);
    setup.configure = [](sim::Board& board) {
        sim::GpioPort& port_c = *sim::chip(board).gpio[2];
        // The charger's INT line is pulled up on the board; the pattern starts from low.
        port_c.drive(6, false);
        for (auto [ms, level] :
             {std::pair{100, true}, std::pair{110, false}, std::pair{300, true}}) {
            // An init-capture: clang before 16 cannot capture a structured binding.
            after_clock_setup(board, ms, [&port_c, level = level] { port_c.drive(6, level); });
        }
    };
    EXPECT_EQ(reports(boot(setup)), (std::vector<std::string>{
                                        "edges 2, level at the first 1",
                                        "edges while disabled: 2",
                                        done(HalScenario::EdgeFromBoard),
                                    }));
}

TEST(HalGpio, SleepPullSetsOneStandbyRegisterAtATime) {
    EXPECT_EQ(reports(boot(HalScenario::SleepPull)), (std::vector<std::string>{
                                                         "pull 1: up 40 down 0",
                                                         "pull 2: up 0 down 40",
                                                         "pull 0: up 0 down 0",
                                                         done(HalScenario::SleepPull),
                                                     }));
}

TEST(HalPower, CoprocessorResetHoldsSwoLowFor170MsAndLeavesThePinsAnalog) {
    BootSetup setup = setup_for(HalScenario::PowerReset917, 0.6);
    setup.configure = [](sim::Board& board) {
        sim::Chip& c = sim::chip(board);
        c.gpio[2]->record(1u << 7); // SWO, PC7
        c.gpio[0]->record(1u << 4); // RST, PA4
        keep_on_boot_end(board, "pins.txt", [&c] {
            std::string text;
            for (auto [port, name] : {std::pair{c.gpio[2], "swo"}, std::pair{c.gpio[0], "rst"}}) {
                for (const auto& change : port->changes()) {
                    const char* drive = !change.drive ? "z" : *change.drive ? "1" : "0";
                    text +=
                        std::string(name) + " " + drive + " " + std::to_string(change.ns) + "\n";
                }
            }
            return text;
        });
    };
    const BootRun run = boot(setup);
    EXPECT_EQ(reports(run).front(), "pins after: swo mode 3, rst mode 3");
    std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> changes;
    std::istringstream lines(read_file(run.board_dir / "pins.txt"));
    std::string name, drive;
    uint64_t ns;
    while (lines >> name >> drive >> ns) {
        changes[name].push_back({drive, ns});
    }
    auto drives = [&](const std::string& pin) {
        std::string sequence;
        for (const auto& change : changes[pin]) {
            sequence += change.first;
        }
        return sequence;
    };
    // Driven high, then low, then released (SWO); high, low for the reset, high, released (RST).
    ASSERT_EQ(drives("swo"), "10z") << read_file(run.board_dir / "pins.txt");
    ASSERT_EQ(drives("rst"), "101z");
    const double swo_low_ms = double(changes["swo"][2].second - changes["swo"][1].second) / 1e6;
    const double rst_low_ms = double(changes["rst"][2].second - changes["rst"][1].second) / 1e6;
    EXPECT_NEAR(swo_low_ms, 172, 2);
    EXPECT_NEAR(rst_low_ms, 20.5, 1);
    EXPECT_LT(changes["swo"][1].second, changes["rst"][1].second) << "SWO is low before the reset";
}

// --- Clocks and the start-up ------------------------------------------------------------------

// The chip rules the start-up sequence itself breaks, as the board reports them.
const std::string kStartupRules =
    "board: chip rule broken: backup SRAM: written with its clock off (RCC AHB1ENR.BKPSRAMEN) "
    "(the write is lost)\n"
    "board: chip rule broken: PWR: system clock 160 MHz above 55 MHz without the EPOD booster on "
    "and ready (PWR VOSR.BOOSTEN, BOOSTRDY)\n";

TEST(HalStartup, BootRunsTheHalStepsInOrderAndEndsAt160MHz) {
    const BootRun run = boot(setup_for(HalScenario::ClockReport));
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "core clock 160000000, 160 cycles per us",
                                "sdmmc clock 160000000",
                                "sai1 clock 160000000",
                                done(HalScenario::ClockReport),
                            }));
    std::vector<std::string> hal_lines;
    for (const auto& line : morvik::testing::summarize(morvik::testing::parse_log(run.serial))) {
        if (line.find(" MPU ") != std::string::npos || line.find(" MavoHal") != std::string::npos) {
            hal_lines.push_back(line);
        }
    }
    EXPECT_EQ(hal_lines, (std::vector<std::string>{
                             "I MPU Initialization successful",
                             "I MavoHalOs Init OK",
                             "I MavoHalVersion OTP1: empty, OTP2: empty, OTP3: empty, OTP4: empty",
                             "I MavoHalClock Init OK",
                             "I MavoHalNvm Init OK",
                             "I MavoHalSDMMC Init OK",
                             "I MavoHalRtc Init OK",
                             "I MavoHalInterrupt Init OK",
                             "I MavoHalSpiConfig Init OK",
                             "I MavoHalI2c Init OK",
                             "I MavoHalUsb Init OK",
                             "I MavoHalSAI mckdiv: 14, real_freq: 44642",
                             "I MavoHalSAI error: 1.23%",
                             "I MavoHalSAI mavo_hal_sai_init done",
                         }));
    // Within the limits of voltage range 1 and 4 wait states; the booster and the backup
    // SRAM clock are the rules it breaks.
    EXPECT_EQ(run.board_log, kStartupRules);
}

struct ChipRuleCaseRow {
    const char* name;
    ChipRuleCase rule;
    std::vector<std::string> rules; // the board reports beyond the start-up's
    bool backup_store = false;
};
void PrintTo(const ChipRuleCaseRow& c, std::ostream* out) {
    *out << c.name;
}

class HalChipRule : public ::testing::TestWithParam<ChipRuleCaseRow> {};

TEST_P(HalChipRule, EachRuleBrokenIsReportedOnceOnTheBoardsChannel) {
    const ChipRuleCaseRow& c = GetParam();
    BootSetup setup = setup_for(HalScenario::ChipRule);
    morvik::testing::write_nvm(setup.board_dir, {},
                               {uint8_t(HalScenario::ChipRule), uint8_t(c.rule)});
    const BootRun run = boot(setup);
    const auto lines = reports(run);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines) << run.board_log;
    std::string expected = kStartupRules;
    for (const std::string& rule : c.rules) {
        expected += "board: chip rule broken: " + rule + "\n";
    }
    EXPECT_EQ(run.board_log, expected);
    // The board keeps the image's behaviour: a store it reports still lands.
    EXPECT_EQ(lines[0], c.backup_store ? "backup word 5a5a5a5a" : "backup word 00000000");
    EXPECT_FALSE(contains(run.serial, "chip rule")) << "never on the device's log";
}

INSTANTIATE_TEST_SUITE_P(
    Hal, HalChipRule,
    ::testing::Values(
        ChipRuleCaseRow{"BackupSramWithItsClockAndDbp", ChipRuleCase::Nothing, {}, true},
        ChipRuleCaseRow{"FewerWaitStates",
                        ChipRuleCase::FewerWaitStates,
                        {"FLASH: core clock 160 MHz above the 64 MHz of 1 flash wait states in "
                         "voltage range 1 (FLASH ACR.LATENCY)"}},
        ChipRuleCaseRow{"LowerVoltage",
                        ChipRuleCase::LowerVoltage,
                        {"PWR: system clock 160 MHz above the 110 MHz of voltage range 2 (PWR "
                         "VOSR.VOS)",
                         "FLASH: core clock 160 MHz above the 110 MHz of 4 flash wait states in "
                         "voltage range 2 (FLASH ACR.LATENCY)"}},
        ChipRuleCaseRow{"BdcrWithoutDbp",
                        ChipRuleCase::BdcrWithoutDbp,
                        {"RCC: BDCR written without PWR DBPR.DBP (the write is lost)"}},
        ChipRuleCaseRow{"TampWithoutDbp",
                        ChipRuleCase::TampWithoutDbp,
                        {"TAMP: BKP3R written without PWR DBPR.DBP (the write is lost)"}},
        ChipRuleCaseRow{"BackupSramWithoutDbp",
                        ChipRuleCase::BackupSramWithoutDbp,
                        {"backup SRAM: written without PWR DBPR.DBP (the write is lost)"},
                        true},
        ChipRuleCaseRow{"RtcWithoutKeys",
                        ChipRuleCase::RtcWithoutKeys,
                        {"RTC: CR written without the RTC WPR keys (the write is lost)"}}),
    [](const auto& param) { return std::string(param.param.name); });

// RCC_CSR's flags follow the cause of each reset and clear with RMVF; a power-on (no flags kept
// in the board folder) sets BOR and pin.
class HalResetFlags : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(HalResetFlags, FollowTheCauseOfEachResetAndClearWithRmvf) {
    const auto [reset_case, second_boot] = GetParam();
    BootSetup setup = setup_for(HalScenario::ResetFlags);
    setup.boots = 2;
    morvik::testing::write_nvm(setup.board_dir, {},
                               {uint8_t(HalScenario::ResetFlags), uint8_t(reset_case)});
    std::filesystem::remove(setup.board_dir / sim::kResetFlagsFile); // freshly powered
    const BootRun run = boot(setup);
    EXPECT_EQ(run.outcome.boots, 2u);
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "reset flags 0c000000", // power-on: BOR and pin
                                "after RMVF 00000000",
                                second_boot,
                                "after RMVF 00000000",
                            }));
}

INSTANTIATE_TEST_SUITE_P(
    Hal, HalResetFlags,
    ::testing::Values(std::pair{0, "reset flags 14000000"},  // software and pin
                      std::pair{1, "reset flags 06000000"}), // option-byte load and pin
    [](const auto& param) { return param.param.first == 0 ? "Software" : "OptionByteLoad"; });

TEST(HalChipRule, StrictModeEndsTheBootAtTheFirstRuleWithItsWords) {
    BootSetup setup = setup_for(HalScenario::ClockReport);
    setup.strict = true;
    const BootRun run = boot(setup);
    EXPECT_EQ(run.end(), sim::BootEnd::BoardError);
    EXPECT_EQ(run.outcome.last.detail, "chip rule broken: backup SRAM: written with its clock off "
                                       "(RCC AHB1ENR.BKPSRAMEN) (the write is lost)");
    EXPECT_TRUE(reports(run).empty()) << "the boot ends in the early start-up";
}

struct CssCase {
    const char* name;
    std::function<void(sim::Rcc&)> failure;
    bool resets;
};
void PrintTo(const CssCase& c, std::ostream* out) {
    *out << c.name;
}

class HalClockSecurity : public ::testing::TestWithParam<CssCase> {};

TEST_P(HalClockSecurity, AFailedCrystalResetsTheDeviceWithoutACrash) {
    const CssCase& c = GetParam();
    BootSetup setup = setup_for(HalScenario::ClockSecurity);
    setup.configure = [failure = c.failure](sim::Board& board) {
        sim::Rcc& rcc = *sim::chip(board).rcc;
        after_clock_setup(board, 50, [&rcc, failure] { failure(rcc); });
    };
    const BootRun run = boot(setup);
    const auto lines = reports(run);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "watching the crystals");
    EXPECT_EQ(run.end(), c.resets ? sim::BootEnd::Reset : sim::BootEnd::TimeLimit);
    EXPECT_FALSE(contains(run.serial, "[CRASH]"));
    EXPECT_EQ(lines.size(), c.resets ? 1u : 3u) << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Hal, HalClockSecurity,
    ::testing::Values(CssCase{"Hse", [](sim::Rcc& rcc) { rcc.fail_hse(); }, true},
                      CssCase{"Lse", [](sim::Rcc& rcc) { rcc.fail_lse(); }, true},
                      CssCase{"NoFailure", [](sim::Rcc&) {}, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HalBoardFiles, ADamagedFactoryFileIsRefusedAndKept) {
    BootSetup setup = setup_for(HalScenario::Idle);
    const auto path = setup.board_dir / sim::kFactoryDataFile;
    std::vector<uint8_t> payload(524, 0xFF);
    auto file = sim::state_file::wrap("OTPD", 1, payload);
    file[100] ^= 0x01;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string before = read_file(path);
    const BootRun run = boot(setup);
    EXPECT_EQ(run.end(), sim::BootEnd::Refused);
    EXPECT_TRUE(contains(run.outcome.last.detail, "otp.bin")) << run.outcome.last.detail;
    EXPECT_TRUE(contains(run.outcome.last.detail, "checksum")) << run.outcome.last.detail;
    EXPECT_EQ(read_file(path), before);
}

// --- Checks that end in a crash ---------------------------------------------------------------

struct CrashCase {
    const char* name;
    HalScenario scenario;
    std::string report; // what the crash report shows after [CRASH]
    std::function<void(sim::FlashOptions&)> faults;
    double time_limit_s = 0.5;
};
void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

class HalCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(HalCrash, EndsInTheCrashPathWithItsMessage) {
    const CrashCase& c = GetParam();
    BootSetup setup = setup_for(c.scenario, c.time_limit_s);
    if (c.faults) {
        setup.configure = [faults = c.faults](sim::Board& board) {
            faults(sim::option_values(board).of<sim::FlashOptions>());
        };
    }
    const BootRun run = boot(setup);
    EXPECT_TRUE(contains(run.serial, "[CRASH]" + c.report + "\r\n")) << run.serial;
    EXPECT_EQ(run.end(), sim::BootEnd::Reset);
}

INSTANTIATE_TEST_SUITE_P(
    Hal, HalCrash,
    ::testing::Values(
        CrashCase{"UnknownClockConsumer", HalScenario::ClockUnknownHardware,
                  "[Runner] Unknown hardware"},
        CrashCase{"Sai1ClockNotFromPll1P", HalScenario::ClockSai1NotSelected,
                  "[Runner] mavo_check failed"},
        CrashCase{"FlashLengthAbove8192", HalScenario::FlashTooLong, "[Runner] mavo_check failed"},
        // Operation 1 erases the page, operation 2 writes the quad-word.
        CrashCase{"FlashErrorFlagOnTheQuadWord", HalScenario::FlashQuadWord,
                  "[Runner] error: QW write", [](sim::FlashOptions& o) { o.error_at = 2; }},
        CrashCase{"FlashBusyThatNeverEnds", HalScenario::FlashQuadWord,
                  "[Runner] BSY clear timeout: QW write",
                  [](sim::FlashOptions& o) { o.stuck_busy_at = 2; }, 2.0},
        CrashCase{"InterruptPriority4", HalScenario::InterruptPriority4,
                  "[Runner] mavo_check failed"},
        CrashCase{"InterruptPriority5", HalScenario::InterruptPriority5,
                  "[Runner] mavo_check failed"},
        CrashCase{"InterruptInstalledTwice", HalScenario::InterruptInstallTwice,
                  "[Runner] mavo_check failed"},
        CrashCase{"InterruptWithoutRoutine", HalScenario::InterruptUnregistered,
                  "[ISR USART2] mavo_check failed"},
        CrashCase{"RtcReadFromAnInterrupt", HalScenario::RtcFromInterrupt,
                  "[ISR USART1] mavo_check failed"}),
    [](const auto& param) { return std::string(param.param.name); });

// --- Internal flash ---------------------------------------------------------------------------

// The flash controller's record, one line per operation.
void keep_flash_operations(sim::Board& board) {
    keep_on_boot_end(board, "flash.txt", [&board] {
        std::string text;
        for (const auto& op : sim::chip(board).flash->operations()) {
            const char* kind = op.kind == Kind::PageErase  ? "erase"
                               : op.kind == Kind::Burst    ? "burst"
                               : op.kind == Kind::QuadWord ? "quad"
                                                           : "options";
            char head[96];
            snprintf(head, sizeof head, "%s %08x %u %u %llu", kind, op.address, op.bank, op.page,
                     (unsigned long long)(op.end_ns - op.start_ns));
            text += head;
            if (op.kind == Kind::QuadWord) {
                text += " ";
                for (uint8_t byte : op.data) {
                    char hex[3];
                    snprintf(hex, sizeof hex, "%02x", byte);
                    text += hex;
                }
            }
            text += "\n";
        }
        const sim::ICache& icache = *sim::chip(board).icache;
        return text + "icache " + std::to_string(icache.stale()) + " " +
               std::to_string(icache.invalidations()) + " 0 0\n";
    });
}

struct FlashOp {
    std::string kind;
    uint32_t address;
    uint32_t bank;
    uint32_t page;
    uint64_t ns;
    std::string data;
};

std::vector<FlashOp> flash_operations(const BootRun& run) {
    std::vector<FlashOp> ops;
    std::istringstream lines(read_file(run.board_dir / "flash.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        FlashOp op;
        in >> op.kind >> std::hex >> op.address >> std::dec >> op.bank >> op.page >> op.ns >>
            op.data;
        ops.push_back(op);
    }
    return ops;
}

size_t count(const std::vector<FlashOp>& ops, const std::string& kind) {
    return size_t(
        std::count_if(ops.begin(), ops.end(), [&](const FlashOp& op) { return op.kind == kind; }));
}

TEST(HalFlash, WholePageIsBurstsOnlyAndA130ByteTailOneBurstAndOnePaddedQuadWord) {
    BootSetup setup = setup_for(HalScenario::FlashProgram);
    setup.configure = keep_flash_operations;
    const BootRun run = boot(setup);
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "page 10 matches",
                                "page 11 matches, rest erased",
                                "page numbers -1 -1 0 255",
                                "free end 8200000, page size 8192",
                                "otp blocks bfa0000 bfa0180",
                                done(HalScenario::FlashProgram),
                            }));
    auto ops = flash_operations(run);
    // Code fetched from the pages sees what was written: the cache was invalidated after each.
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().kind, "icache");
    EXPECT_EQ(ops.back().address, 0u) << "stale";
    EXPECT_EQ(ops.back().bank, 2u) << "invalidations";
    ops.pop_back();
    ASSERT_EQ(ops.size(), 1u + 64 + 1 + 1 + 1) << read_file(run.board_dir / "flash.txt");
    EXPECT_EQ(ops[0].kind, "erase");
    EXPECT_EQ(ops[0].address, 0x08014000u);
    EXPECT_EQ(ops[0].ns, 1'500'000u) << "the datasheet's page erase time";
    const std::vector<FlashOp> page10(ops.begin() + 1, ops.begin() + 65);
    EXPECT_EQ(count(page10, "burst"), 64u);
    EXPECT_EQ(page10.back().address, 0x08014000u + 8192 - 128);
    EXPECT_EQ(page10.front().ns, 364'000u);
    EXPECT_EQ(ops[65].kind, "erase");
    EXPECT_EQ(ops[66].kind, "burst");
    EXPECT_EQ(ops[66].address, 0x08016000u);
    ASSERT_EQ(ops[67].kind, "quad");
    EXPECT_EQ(ops[67].address, 0x08016080u);
    // Bytes 128 and 129 of the pattern, then fourteen erased bytes.
    EXPECT_EQ(ops[67].data, "83"
                            "8a" +
                                std::string(28, 'f'));
}

TEST(HalFlash, Page128OfA2048KiBPartIsPage0OfTheSecondBank) {
    BootSetup setup = setup_for(HalScenario::FlashSecondBank);
    setup.configure = keep_flash_operations;
    const BootRun run = boot(setup);
    EXPECT_EQ(reports(run).front(), "page 128 at 8100000 matches");
    const auto ops = flash_operations(run);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].kind, "erase");
    EXPECT_EQ(ops[0].address, 0x08100000u);
    EXPECT_EQ(ops[0].bank, 1u);
    EXPECT_EQ(ops[0].page, 0u);
    EXPECT_EQ(count(ops, "quad"), 2u);
    EXPECT_EQ(ops[1].address, 0x08100000u);
}

uint32_t stored_option_bytes(const std::filesystem::path& dir) {
    const std::string file = read_file(dir / sim::kOptionBytesFile);
    const auto payload = sim::state_file::unwrap(
        "OPTB", 1, 4, {reinterpret_cast<const uint8_t*>(file.data()), file.size()}, "option bytes");
    return sim::state_file::Reader(payload).u32();
}

TEST(HalFlash, FreshPartClearsThePa15PullUpOnceAndResets) {
    BootSetup setup = setup_for(HalScenario::OptionBytes, 6);
    setup.powered = false; // straight from the factory: empty backup domain, PA15 pull-up on
    setup.boots = 2;
    const BootRun run = boot(setup);
    EXPECT_EQ(run.outcome.boots, 2u);
    EXPECT_EQ(entries(run, "MavoHalInterrupt").size(), 2u)
        << "the first boot resets in the flash set-up";
    const auto lines = reports(run);
    ASSERT_GE(lines.size(), 2u) << run.serial;
    EXPECT_EQ(lines[0], "pa15 pull-up 0");
    EXPECT_EQ(lines[1].substr(0, 25), "clock 2026-01-01 4 00:00:");
    EXPECT_EQ(stored_option_bytes(run.board_dir), sim::FlashOptions::kFactoryOptr & ~(1u << 28));
}

// A part whose option bytes are right, with a backup domain that lost power.
TEST(HalRtc, EmptyBackupDomainStartsTheCalendarAt2026OnAThursday) {
    BootSetup setup = setup_for(HalScenario::RtcRead, 3);
    setup.powered = false;
    sim::state_file::Writer optr;
    optr.u32(sim::FlashOptions::kFactoryOptr & ~(1u << 28));
    const auto bytes = sim::state_file::wrap("OPTB", 1, optr.data());
    std::ofstream(setup.board_dir / sim::kOptionBytesFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const BootRun run = boot(setup);
    EXPECT_EQ(run.outcome.boots, 1u);
    const auto lines = reports(run);
    ASSERT_FALSE(lines.empty()) << run.serial;
    EXPECT_EQ(lines[0].substr(0, 28), "clock 2026-01-01 4 00:00:00.");
}

// --- Interrupts and faults --------------------------------------------------------------------

TEST(HalInterrupt, PrioritiesBeforeAndWithTheKernelAndNames) {
    EXPECT_EQ(reports(boot(HalScenario::InterruptPriorities)),
              (std::vector<std::string>{
                  "before the kernel 4",
                  "with the kernel 10",
                  "reinstalled at 13, enabled 1",
                  "names NMI HardFault USART6 HSPI1 (null) (null)",
                  done(HalScenario::InterruptPriorities),
              }));
}

TEST(HalInterrupt, RoutineGetsItsContextAndRemovalDisablesTheLine) {
    EXPECT_EQ(reports(boot(HalScenario::InterruptDispatch)),
              (std::vector<std::string>{
                  "usart1 routine ran 1 times, context given",
                  "after removal 1 times",
                  done(HalScenario::InterruptDispatch),
              }));
}

struct FaultCase {
    const char* name;
    HalScenario scenario;
    uint32_t exception; // raised by the board at 100 ms; 0: the scenario faults itself
    uint32_t cfsr;
    uint32_t address;
    std::string diagnosis;
    std::string crash;
};
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class HalFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HalFault, HandlerPrintsTheDiagnosisThenCrashes) {
    const FaultCase& f = GetParam();
    BootSetup setup = setup_for(f.scenario);
    if (f.exception) {
        setup.configure = [f](sim::Board& board) {
            // After the start-up entries: a fault report is dropped while a thread is
            // mid-entry, and the log port sends them at its byte rate.
            board.clock().schedule_at_ns(100'000'000, [&board, f] {
                board.cpu().raise_fault(
                    f.exception,
                    {.cfsr_bits = f.cfsr, .address_valid = f.address != 0, .address = f.address});
            });
        };
    }
    const BootRun run = boot(setup);
    EXPECT_TRUE(contains(run.serial, f.diagnosis)) << run.serial;
    EXPECT_TRUE(contains(run.serial, f.crash)) << run.serial;
}

INSTANTIATE_TEST_SUITE_P(
    Hal, HalFault,
    ::testing::Values(
        FaultCase{"NullPointer", HalScenario::FaultNull, 0, 0, 0,
                  "\r\n\x1b[0;31mMem fault:\r\n - data access violation\r\n -- at 0x10\r\n"
                  " -- NULL pointer dereference\x1b[0m\r\n",
                  "[ISR MemMgmt] MemManage"},
        FaultCase{"StackGuard", HalScenario::FaultFromBoard, 4, (1u << 1) | (1u << 4) | (1u << 7),
                  0x20041000,
                  "\r\n\x1b[0;31mMem fault:\r\n - stacking for exception entry\r\n"
                  " - data access violation\r\n -- at 0x20041000\r\n"
                  " -- MPU fault, possibly stack overflow\x1b[0m\r\n",
                  "MemManage"},
        FaultCase{"UnmappedStore", HalScenario::FaultBus, 0, 0, 0,
                  "\r\n\x1b[0;31mBus fault:\r\n - precise data access\r\n -- at 0x60000000\r\n"
                  "\x1b[0m\r\n",
                  "[ISR BusFault] BusFault"},
        FaultCase{"DivisionByZero", HalScenario::FaultFromBoard, 6, 1u << 25, 0,
                  "\r\n\x1b[0;31mUsage fault\r\n - division by zero\r\n\x1b[0m", "UsageFault"}),
    [](const auto& param) { return std::string(param.param.name); });

// --- RTC, version data, random ----------------------------------------------------------------

TEST(HalRtc, SetAndReadBackWithMillisecondsAcrossAShift) {
    const BootRun run = boot(setup_for(HalScenario::RtcRoundTrip, 1.5));
    // Reading clears RSF without the RTC's keys: the whole ICSR is write protected, so the chip
    // keeps RSF set.
    EXPECT_TRUE(contains(run.board_log, "board: chip rule broken: RTC: ICSR written without the "
                                        "RTC WPR keys (the write is lost)\n"))
        << run.board_log;
    const auto lines = reports(run);
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "shift pending: ssr 382 above prediv_s 255");
    // 2027-06-15 is a Tuesday; the shift leaves the read a few milliseconds past the set value.
    EXPECT_EQ(lines[1].substr(0, 29), "read 2027-06-15 2 12:34:56.50");
    EXPECT_EQ(lines[2].substr(0, 38), "a second later 2027-06-15 2 12:34:57.5");
    EXPECT_EQ(lines[3], "timestamp 1813062897");
}

TEST(HalRtc, ACriticalSectionIsNoInterrupt) {
    const auto lines = reports(boot(HalScenario::RtcInCriticalSection));
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // 2028-02-29 is a Tuesday.
    EXPECT_EQ(lines[0].substr(0, 46), "in a critical section 2028-02-29 2 23:59:58.00");
}

TEST(HalRtc, CalendarKeepsRunningThroughAReset) {
    BootSetup first = setup_for(HalScenario::RtcRoundTrip, 1.2);
    boot(first);
    morvik::testing::write_nvm(first.board_dir, {}, {uint8_t(HalScenario::RtcRead)});
    BootSetup second = first;
    second.time_limit_s = 0.2;
    const auto lines = reports(boot(second));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, 28), "clock 2027-06-15 2 12:34:57.");
}

// An OTP area with `blocks` written at their places, and the unique ID.
void write_factory_data(const std::filesystem::path& dir,
                        const std::vector<std::vector<uint8_t>>& blocks) {
    std::vector<uint8_t> payload(512, 0xFF);
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::copy(blocks[i].begin(), blocks[i].end(), payload.begin() + 128 * i);
    }
    const sim::FactoryDataOptions options;
    payload.insert(payload.end(), options.unique_id.begin(), options.unique_id.end());
    const auto file = sim::state_file::wrap("OTPD", 1, payload);
    std::ofstream(dir / sim::kFactoryDataFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

std::vector<uint8_t> otp1(uint8_t index, uint8_t target) {
    std::vector<uint8_t> b = {0x13, 0x37, index, 1,    0x10, 0x20, 0x30, 0x40, // header, timestamp
                              0xA0, 0xA1, 0xA2,  0xA3, 0xA4, 0xA5};            // USB MAC
    for (char ch : std::string("MVK-0001")) {
        b.push_back(uint8_t(ch));
    }
    for (uint8_t v : {uint8_t(1), target, uint8_t(2), uint8_t(0)}) {
        b.push_back(v);
    }
    return b;
}

struct VersionCase {
    const char* name;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::string> expected;
};
void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << c.name;
}

class HalVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HalVersion, StateFollowsTheOtpBlocks) {
    const VersionCase& v = GetParam();
    BootSetup setup = setup_for(HalScenario::VersionData);
    write_factory_data(setup.board_dir, v.blocks);
    const BootRun run = boot(setup);
    auto lines = reports(run);
    ASSERT_FALSE(lines.empty());
    lines.pop_back();
    EXPECT_EQ(lines, v.expected);
    const auto summary = entries(run, "MavoHalVersion");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].substr(0, 12),
              v.expected[0] == "valid 1 0 0 0" ? "OTP1: valid," : "OTP1: empty,");
}

const std::string kUid = "uid 323739363333511200470031";
const std::string kUidMac = "mac 02:4d:56:47:31:33";

INSTANTIATE_TEST_SUITE_P(
    Hal, HalVersion,
    ::testing::Values(VersionCase{"Empty",
                                  {},
                                  {"valid 0 0 0 0", "model Unknown, version Unknown", kUidMac, kUid,
                                   "target 7, match 1"}},
                      VersionCase{"Otp1",
                                  {otp1(1, 7)},
                                  {"valid 1 0 0 0", "model MVK-0001, version 1.F7.B2.C0",
                                   "mac a0:a1:a2:a3:a4:a5", kUid, "target 7, match 1"}},
                      VersionCase{"Otp1ForAnotherTarget",
                                  {otp1(1, 3)},
                                  {"valid 1 0 0 0", "model MVK-0001, version 1.F3.B2.C0",
                                   "mac a0:a1:a2:a3:a4:a5", kUid, "target 3, match 0"}},
                      VersionCase{"Otp1NamedAsBlock2",
                                  {otp1(2, 7)},
                                  {"valid 0 0 0 0", "model Unknown, version Unknown", kUidMac, kUid,
                                   "target 7, match 1"}},
                      // Block 2 right; block 3 with a header but the wrong magic.
                      VersionCase{"OtherBlocks",
                                  {{}, {0x13, 0x37, 2, 9, 0, 0, 0, 0, 1, 0}, {0x13, 0x38, 3, 1}},
                                  {"valid 0 1 0 0", "model Unknown, version Unknown", kUidMac, kUid,
                                   "target 7, match 1"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HalRandom, WordsDifferRepeatForTheSameSeedAndSurviveSeedAndClockErrors) {
    const auto plain = reports(boot(HalScenario::Random));
    ASSERT_EQ(plain.size(), 2u);
    std::istringstream in(plain[0].substr(6));
    std::string a, b, c;
    in >> a >> b >> c;
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(reports(boot(HalScenario::Random)), plain) << "the same board gives the same words";

    BootSetup faulty = setup_for(HalScenario::Random);
    faulty.configure = [](sim::Board& board) {
        sim::RngOptions& o = sim::option_values(board).of<sim::RngOptions>();
        o.seed_error_at = 2;
        o.clock_error_at = 3;
    };
    const auto recovered = reports(boot(faulty));
    ASSERT_EQ(recovered.size(), 2u);
    EXPECT_EQ(recovered[1], done(HalScenario::Random));
}

TEST(HalMpu, RegionsAsProgrammed) {
    EXPECT_EQ(reports(boot(HalScenario::Mpu)), (std::vector<std::string>{
                                                   "ctrl 5, mair0 00440000",
                                                   "region 0: 00000005 000fffe1",
                                                   "region 1: 20001247 20001245",
                                                   "region 2: 40036403 40036be5",
                                                   done(HalScenario::Mpu),
                                               }));
}

} // namespace

namespace {

// The stack guard on every switch: the MPU's region 1 as the board finds it each time a task
// is switched in.
TEST(HalMpu, StackGuardFollowsTheRunningTaskThroughSwitches) {
    BootSetup setup = setup_for(HalScenario::StackGuard);
    setup.configure = [](sim::Board& board) {
        auto switches = std::make_shared<std::string>();
        board.on_context_switch([&board, switches](const std::string& name) {
            const auto& guard = board.cpu().mpu_regions()[1];
            char line[96];
            snprintf(line, sizeof line, "%s %08x %08x\n", name.c_str(), guard.rbar, guard.rlar);
            *switches += line;
        });
        keep_on_boot_end(board, "switches.txt", [switches] { return *switches; });
    };
    const BootRun run = boot(setup);
    const auto lines = reports(run);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[3], done(HalScenario::StackGuard));
    std::map<std::string, uint32_t> guard_of;
    for (int i = 0; i < 3; ++i) {
        char name[16];
        unsigned long stack = 0;
        ASSERT_EQ(sscanf(lines[i].c_str(), "%15s stack %lx", name, &stack), 2) << lines[i];
        guard_of[name] = (uint32_t(stack) + 31) & ~31u;
    }
    std::istringstream in(read_file(run.board_dir / "switches.txt"));
    std::string name;
    std::string order;
    std::map<std::string, int> runs;
    uint32_t rbar = 0;
    uint32_t rlar = 0;
    while (in >> name >> std::hex >> rbar >> rlar >> std::dec) {
        if (!guard_of.contains(name)) {
            // Every other task has a guard of its own.
            for (const auto& [task, base] : guard_of) {
                EXPECT_NE(rbar & ~31u, base) << name << " runs with the guard of " << task;
            }
            continue;
        }
        ++runs[name];
        order += name.back();
        // 32 bytes at the stack bottom rounded up, read-only for all, execute-never, enabled.
        EXPECT_EQ(rbar & ~31u, guard_of[name]) << name;
        EXPECT_EQ(rbar & 31u, 0x7u) << name;
        EXPECT_EQ(rlar & ~31u, guard_of[name]) << name;
        EXPECT_EQ(rlar & 1u, 1u) << name;
    }
    EXPECT_EQ(order.substr(0, 9), "ABCABCABC");
    for (const auto& [task, base] : guard_of) {
        EXPECT_GE(runs[task], 3) << task;
    }
}

} // namespace

namespace {

// The kernel clock queries compare every field of the PLL1 set-up: one field changed behind
// the driver's back (straight in the model) fails the check.
struct PllFieldCase {
    const char* name;
    uint32_t offset;
    uint32_t mask;
    uint32_t value;
};
void PrintTo(const PllFieldCase& c, std::ostream* out) {
    *out << c.name;
}

class HalPllCheck : public ::testing::TestWithParam<PllFieldCase> {};

TEST_P(HalPllCheck, AnyFieldThatDiffersFailsTheClockQuery) {
    const PllFieldCase& c = GetParam();
    BootSetup setup = setup_for(HalScenario::ClockReport);
    setup.configure = [c](sim::Board& board) {
        sim::Rcc& rcc = *sim::chip(board).rcc;
        after_clock_setup(board, 0, [&rcc, c] {
            rcc.set_value(c.offset, (rcc.value(c.offset) & ~c.mask) | c.value);
        });
    };
    const BootRun run = boot(setup);
    // The first query after the change is the audio output's, in the start-up.
    EXPECT_TRUE(contains(run.serial, "[CRASH][Init] mavo_check failed\r\n")) << run.serial;
    EXPECT_EQ(run.end(), sim::BootEnd::Reset);
}

namespace pll = stm32u5::rcc::pll1cfgr;
namespace pll_div = stm32u5::rcc::pll1divr;
INSTANTIATE_TEST_SUITE_P(
    Hal, HalPllCheck,
    ::testing::Values(PllFieldCase{"InputRange", offsetof(stm32u5::rcc::Registers, PLL1CFGR),
                                   pll::PLL1RGE.mask, pll::PLL1RGE.of(0)},
                      PllFieldCase{"RDivider", offsetof(stm32u5::rcc::Registers, PLL1DIVR),
                                   pll_div::PLL1R.mask, pll_div::PLL1R.of(1)},
                      PllFieldCase{"ROutputOff", offsetof(stm32u5::rcc::Registers, PLL1CFGR),
                                   pll::PLL1REN.mask, 0}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
