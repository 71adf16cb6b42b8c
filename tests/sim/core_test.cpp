// The simulated core seen from an image: exception nesting and masking, SysTick and sleep,
// memory faults, the ways a boot ends, and the board folder's checks.
#include <gtest/gtest.h>

#include <fstream>

#include "boot_harness.h"
#include "sim/board.h"
#include "sim/models/gpio.h"
#include "sim/models/rcc.h"
#include "sim/register_block.h"
#include "stm32u5/chip.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;
using sim::BootEnd;

// Boots the core scenario image with `scenario` selected through backup SRAM.
BootRun run_scenario(uint8_t scenario, BootSetup setup = {}) {
    setup.board_dir = morvik::testing::fresh_board_dir();
    std::vector<char> backup(2048, 0);
    backup[0] = char(scenario);
    std::ofstream(setup.board_dir / "backup-sram.bin", std::ios::binary)
        .write(backup.data(), std::streamsize(backup.size()));
    return morvik::testing::boot("core_scenarios", setup);
}

TEST(Core, MoreUrgentInterruptNestsInsideALessUrgentOne) {
    const BootRun run = run_scenario(1);
    EXPECT_EQ(run.line_after("order: "), "01bt") << run.semihost;
    EXPECT_EQ(run.end(), BootEnd::Reset);
}

TEST(Core, BasepriAndPrimaskHoldInterruptsBackUntilLowered) {
    const BootRun run = run_scenario(2);
    // Held by BASEPRI until 'b', by PRIMASK until 'd': taken exactly when unmasked.
    EXPECT_EQ(run.line_after("order: "), "a1bc1d") << run.semihost;
}

TEST(Core, SysTickWakesTheSleepingCoreEveryMillisecond) {
    const BootRun run = run_scenario(3);
    const auto line = run.line_after("ticks: ");
    ASSERT_TRUE(line) << run.semihost;
    unsigned ticks = 0, cycles = 0;
    ASSERT_EQ(sscanf(line->c_str(), "%u cycles: %u", &ticks, &cycles), 2);
    EXPECT_EQ(ticks, 10u);
    // Ten periods of 4000 cycles, plus the few bus accesses around them.
    EXPECT_GE(cycles, 40000u);
    EXPECT_LT(cycles, 40100u);
}

TEST(Core, SpentCyclesAreInterruptedByEveryTickOnTheWay) {
    EXPECT_EQ(run_scenario(11).line_after("ticks in 10500 cycles: "), "10");
}

TEST(Core, StoreToTheNullRegionReachesTheMemoryManagementHandler) {
    const BootRun run = run_scenario(4);
    // DACCVIOL and MMARVALID, at the address of the store.
    EXPECT_EQ(run.line_after("memfault cfsr: "), "00000082 mmfar: 00000010") << run.semihost;
}

TEST(Core, DisabledMemoryFaultEscalatesToHardFault) {
    const BootRun run = run_scenario(5);
    EXPECT_EQ(run.line_after("hardfault hfsr: "), "40000000") << run.semihost;
}

TEST(Core, ItmPortZeroCarriesTheSerialLog) {
    const BootRun run = run_scenario(6);
    EXPECT_EQ(run.serial, "hello\r\n");
}

TEST(Core, DriverFaultsAreReportedOnceEachOnTheBoardLog) {
    const BootRun run = run_scenario(12);
    EXPECT_EQ(run.board_log, "board: DBGMCU: write to undeclared offset 0x020\n"
                             "board: DBGMCU: read of undeclared offset 0x020\n"
                             "board: DBGMCU: write to read-only register IDCODE\n");
    // The write changed nothing.
    EXPECT_EQ(run.line_after("idcode: "), "30010481") << run.semihost;
    EXPECT_EQ(run.end(), BootEnd::Reset);
}

// A block whose model fails on every write, as a model with a bug would.
class FailingModel : public sim::RegisterBlock {
  public:
    FailingModel() : RegisterBlock("FAILING", 0x400) {
        add({.name = "CR", .offset = 0, .on_write = [](uint32_t, uint32_t) {
                 throw sim::ModelError("FAILING.CR: this write cannot be modelled");
             }});
    }
};

TEST(Core, ModelErrorOnAnotherHostThreadEndsTheBootAsABoardError) {
    BootSetup setup;
    setup.configure = [](sim::Board& board) {
        board.bus().attach(0x50000000, 0x400, board.add_model<FailingModel>());
    };
    const BootRun run = run_scenario(13, setup);
    EXPECT_EQ(run.end(), BootEnd::BoardError);
    EXPECT_EQ(run.outcome.last.detail, "model error: FAILING.CR: this write cannot be modelled");
    EXPECT_FALSE(run.line_after("the failing write returned")) << run.semihost;
    EXPECT_EQ(sim::exit_status(run.outcome), 1);
}

// Every register block of the chip description answers at its base with its own model.
TEST(Core, EveryBlockOfTheChipDescriptionIsWiredAtItsBase) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    const auto found = setup.board_dir / ".wired";
    setup.configure = [found](sim::Board& board) {
        std::ofstream out(found);
        for (const auto& row : stm32u5::chip::kPeripherals) {
            uint32_t offset = 1;
            const sim::Peripheral* model = board.bus().find(row.base, &offset);
            const sim::Peripheral* last = board.bus().find(row.base + row.size - 1);
            out << row.name << " " << (model ? model->name() : "-") << " " << offset << " "
                << (last == model) << "\n";
        }
    };
    morvik::testing::boot("core_scenarios", setup);
    std::ifstream in(found);
    size_t rows = 0;
    for (std::string name, model, offset, whole; in >> name >> model >> offset >> whole; ++rows) {
        EXPECT_EQ(model, name);
        EXPECT_EQ(offset, "0") << name;
        EXPECT_EQ(whole, "1") << name << " does not span its whole block";
    }
    EXPECT_EQ(rows, std::size(stm32u5::chip::kPeripherals));
}

// A model is reached by its block's name, without a field of its own in the chip's list.
TEST(Core, ModelsAreFoundByTheirBlocksName) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    const auto found = setup.board_dir / ".found";
    setup.configure = [found](sim::Board& board) {
        std::ofstream out(found);
        out << (&board.model<sim::Rcc>("RCC") == board.chip().rcc) << " "
            << (&board.model<sim::GpioPort>("GPIOC") == board.chip().gpio[2]) << " ";
        try {
            board.model<sim::Rcc>("GPIOC");
        } catch (const sim::ModelError& error) {
            out << error.what();
        }
    };
    morvik::testing::boot("core_scenarios", setup);
    std::ifstream in(found);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1 1 no GPIOC model of that kind on the board");
}

struct EndCase {
    const char* name;
    uint8_t scenario;
    bool debugger;
    BootEnd end;
    const char* detail;
};

class BootEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(BootEnds, AreToldApart) {
    const EndCase c = GetParam();
    BootSetup setup;
    setup.debugger = c.debugger;
    setup.time_limit_s = 0.05;
    const BootRun run = run_scenario(c.scenario, setup);
    EXPECT_EQ(run.end(), c.end) << run.outcome.last.detail;
    EXPECT_NE(run.outcome.last.detail.find(c.detail), std::string::npos) << run.outcome.last.detail;
}

INSTANTIATE_TEST_SUITE_P(
    Core, BootEnds,
    ::testing::Values(EndCase{"Reset", 1, false, BootEnd::Reset, "system reset request"},
                      EndCase{"MaskedSleep", 7, false, BootEnd::Halted, "interrupts masked"},
                      EndCase{"NothingToWake", 8, false, BootEnd::Asleep, "nothing scheduled"},
                      EndCase{"Breakpoint", 9, true, BootEnd::Halted, "breakpoint #7"},
                      EndCase{"Spinning", 10, false, BootEnd::TimeLimit, "time limit"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Core, TimeLimitStopsAtTheGivenDeviceTime) {
    BootSetup setup;
    setup.time_limit_s = 0.25;
    const BootRun run = run_scenario(10, setup);
    EXPECT_EQ(run.end(), BootEnd::TimeLimit);
    EXPECT_NEAR(run.outcome.device_seconds, 0.25, 1e-5);
}

TEST(BoardFolder, DamagedStateFileIsRefusedAndLeftAlone) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    const auto file = setup.board_dir / "backup-sram.bin";
    std::ofstream(file, std::ios::binary) << "short";
    const BootRun run = morvik::testing::boot("core_scenarios", setup);
    EXPECT_EQ(run.end(), BootEnd::Refused);
    EXPECT_NE(run.outcome.last.detail.find("backup-sram.bin is damaged"), std::string::npos)
        << run.outcome.last.detail;
    EXPECT_EQ(std::filesystem::file_size(file), 5u);
    EXPECT_FALSE(std::filesystem::exists(setup.board_dir / "flash.bin"));
}

TEST(BoardFolder, MissingFolderIsRefused) {
    BootSetup setup;
    setup.board_dir = "/nonexistent/board";
    const BootRun run = morvik::testing::boot("core_scenarios", setup);
    EXPECT_EQ(run.end(), BootEnd::Refused);
    EXPECT_NE(run.outcome.last.detail.find("does not exist"), std::string::npos);
}

TEST(BoardFolder, StateSurvivesAReset) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    morvik::testing::boot("core_scenarios", setup);
    EXPECT_EQ(std::filesystem::file_size(setup.board_dir / "flash.bin"), 2048u * 1024u);
    EXPECT_EQ(std::filesystem::file_size(setup.board_dir / "backup-sram.bin"), 2048u);
}

} // namespace
