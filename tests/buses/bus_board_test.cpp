// The I2C and SPI buses on the board: one boot per scenario of the bus_scenarios image,
// checked by its reports and by what the bus models recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "boot_harness.h"
#include "bus_scenarios.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/i2c.h"
#include "sim/models/otg_hs.h"
#include "sim/models/pwr.h"
#include "sim/models/sai.h"
#include "sim/models/spi.h"
#include "sim/models/syscfg.h"
#include "stm32u5/i2c.h"
#include "stm32u5/otg.h"
#include "stm32u5/pwr.h"
#include "stm32u5/syscfg.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;
using Kind = sim::I2c::Event::Kind;
namespace cr2 = stm32u5::i2c::cr2;

constexpr uint8_t kDeviceAddress = 0x6B;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bus record as lines: each start or reload with its CR2 fields, runs of bytes counted.
std::string summary(const std::vector<sim::I2c::Event>& record) {
    std::ostringstream out;
    // Bytes seen since the last other event; they are written as one line when the next event
    // arrives.
    size_t run = 0;
    auto flush = [&] {
        if (run) {
            out << "bytes " << run << "\n";
            run = 0;
        }
    };
    for (const auto& e : record) {
        if (e.kind == Kind::Byte) {
            ++run;
            continue;
        }
        // The pending count goes out before the event's own line, which keeps the summary in bus
        // order.
        flush();
        switch (e.kind) {
        case Kind::Start:
        case Kind::Reload:
            out << (e.kind == Kind::Start ? "start" : "reload") << " n=" << cr2::NBYTES.in(e.cr2)
                << " start=" << bool(e.cr2 & cr2::START) << " reload=" << bool(e.cr2 & cr2::RELOAD)
                << " autoend=" << bool(e.cr2 & cr2::AUTOEND)
                << " read=" << bool(e.cr2 & cr2::RD_WRN) << "\n";
            break;
        case Kind::Nack:
            out << "nack\n";
            break;
        case Kind::Stop:
            out << "stop\n";
            break;
        default:
            break;
        }
    }
    // A record that ends in bytes has no later event to write its last count.
    flush();
    return out.str();
}

// Prepares the same board for every scenario: a register device on I2C1 and a recorder on SPI1.
// The scenario differs only in the byte stored through write_nvm. What the models saw is written
// to text files in the board's folder, where the tests read it after the boot.
BootSetup setup_for(BusScenario s) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 0.5;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(s)});
    setup.configure = [](sim::Board& board) {
        // The device and the recorder are handed to the board rather than made local, because the
        // callback at the end of the boot still refers to them after this function has returned.
        auto& device = board.keep<sim::I2cRegisterDevice>();
        for (size_t i = 0; i < 256; ++i) {
            // 7 is odd, so the 256 registers hold 256 different values and a read from a wrong
            // address shows up in the data.
            device.at(i) = uint8_t(i * 7);
        }
        auto& i2c = board.model<sim::I2c>("I2C1");
        i2c.attach(kDeviceAddress, device);
        auto& recorder = board.keep<sim::SpiRecorder>();
        auto& spi = board.model<sim::Spi>("SPI1");
        spi.attach(recorder);
        // Runs when the boot ends, so the files show the final state of the models, not the state
        // at attachment.
        board.on_boot_end([&board, &i2c, &device, &recorder] {
            std::ofstream(board.folder().file("i2c.txt")) << summary(i2c.record());
            std::ofstream regs(board.folder().file("registers.txt"));
            regs << int(device.at(0x10)) << " " << int(device.at(0x20)) << " "
                 << int(device.at(0x21));
            std::ofstream spi_out(board.folder().file("spi.txt"));
            for (const auto& transfer : recorder.transfers()) {
                for (uint8_t byte : transfer) {
                    // Bytes are written in hex without leading zeros, so 0x00 appears as "0"; a
                    // bar closes each transfer.
                    spi_out << std::hex << int(byte) << " ";
                }
                spi_out << "|\n";
            }
            // The stream is still in hex from the bytes above, so the count has to switch back to
            // decimal.
            spi_out << "unselected " << std::dec << recorder.unselected_bytes() << "\n";
        });
    };
    return setup;
}

BootRun boot(BusScenario s) {
    return morvik::testing::boot("bus_scenarios", setup_for(s));
}

// Added to failed expectations, so that a failure shows how the boot ended and what the firmware
// printed on both channels.
std::string story(const BootRun& run) {
    return "boot ended: " + run.outcome.last.detail + "\nreport:\n" + run.semihost + "serial:\n" +
           run.serial;
}

// Keeps the entries of one tag, in order, as level letter and message, for example "I Init OK".
// Comparing the whole list also catches an extra entry.
std::vector<std::string> entries_of(const BootRun& run, const std::string& tag) {
    std::vector<std::string> lines;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        if (entry.tag == tag) {
            lines.push_back(std::string(1, entry.level) + " " + entry.message);
        }
    }
    return lines;
}

TEST(I2cBus, ARead300BytesIsChunksOf255And45WithStartReloadAndAutomaticStop) {
    const BootRun run = boot(BusScenario::I2cRead300);
    // The device's registers from 0 on, wrapping at 256: i * 7.
    unsigned sum = 0;
    // One full turn of 256 registers adds up to 32640 and the 44 that follow to 4830, so the
    // expected sum is 37470. The last byte is index 299 % 256 = 43, and 43 * 7 = 301 is cut to 45.
    for (unsigned i = 0; i < 300; ++i) {
        sum += uint8_t((i % 256) * 7);
    }
    EXPECT_EQ(run.line_after("read 300: "),
              "1 sum " + std::to_string(sum) + " first 0 last " + std::to_string(uint8_t(43 * 7)))
        << story(run);
    // NBYTES has 8 bits, so 255 is the longest chunk. The first chunk sets reload, which keeps the
    // transfer open for the second; the second sets autoend, so the stop follows without another
    // command.
    EXPECT_EQ(read_file(run.board_dir / "i2c.txt"),
              "start n=255 start=1 reload=1 autoend=0 read=1\n"
              "bytes 255\n"
              "reload n=45 start=0 reload=0 autoend=1 read=1\n"
              "bytes 45\n"
              "stop\n");
}

TEST(I2cBus, AnAbsentDeviceFailsAndTheStopFlagEndsCleared) {
    const BootRun run = boot(BusScenario::I2cAbsentDevice);
    EXPECT_EQ(run.line_after("absent: "), "0 stopf 0 nackf 1 busy 0") << story(run);
    // The address is refused, so no "bytes" line stands between the start and the nack although
    // two bytes were announced. The stop still appears and frees the bus.
    EXPECT_EQ(read_file(run.board_dir / "i2c.txt"),
              "start n=2 start=1 reload=0 autoend=1 read=0\nnack\nstop\n");
}

TEST(I2cBus, RegisterWritesAndReadsReachTheDevice) {
    const BootRun run = boot(BusScenario::I2cRegisters);
    EXPECT_EQ(run.line_after("registers: "), "1 1 1 1 value a5 pair 1234") << story(run);
    // 165 is 0xA5. The pair 0x1234 lies high byte first, 0x12 = 18 at 0x20 and 0x34 = 52 at 0x21.
    // Untouched registers would read 112, 224 and 231, so the fill pattern cannot pass for a
    // write.
    EXPECT_EQ(read_file(run.board_dir / "registers.txt"), "165 18 52");
}

TEST(SpiBus, BytesReachTheDeviceInsideTheirChipSelectWindow) {
    const BootRun run = boot(BusScenario::SpiTransmit);
    EXPECT_EQ(run.line_after("spi: "), "1 1 1") << story(run);
    // Two bars mean two separate select windows, of six bytes and one byte. The last line shows
    // that no byte was clocked out while the device was not selected.
    EXPECT_EQ(read_file(run.board_dir / "spi.txt"), "ae 15 0 4f a0 12 |\nae |\nunselected 0\n");
}

TEST(Dma, TwelveAllocationsHandOutChannels11To0AndTheThirteenthFails) {
    const BootRun run = boot(BusScenario::DmaAllocate);
    EXPECT_EQ(run.line_after("sai holds: "), "11") << story(run);
    // Channels are handed out from the highest down. 11 is first again although the line above
    // reports it as held by the SAI, so it has to be given back before this round.
    EXPECT_EQ(run.line_after("allocations: "), "11 10 9 8 7 6 5 4 3 2 1 0 none") << story(run);
    EXPECT_EQ(run.line_after("id of 5: "), "6");
    // With the other channels still taken, the one just freed is the one that comes back.
    EXPECT_EQ(run.line_after("after freeing 5: "), "1 5");
    EXPECT_EQ(run.line_after("2d: "), "1 15");
}

TEST(Dma, AChannelCopiesMemoryAsABusMaster) {
    const BootRun run = boot(BusScenario::DmaMemoryToMemory);
    EXPECT_EQ(run.line_after("copied: "), "16 same, half 1 idle 1") << story(run);
}

TEST(DisplayPower, TheOpenDrainLineIsReleasedHighDrivenLowAndItsEdgesInterrupt) {
    const BootRun run = boot(BusScenario::DisplayPowerLine);
    // The pull-up holds the released line high. The output comes up low (its data bit is 0),
    // a falling edge that waits pending until the callback unmasks the line; then the
    // release, the low pulse's two edges: four.
    EXPECT_EQ(run.line_after("power line: "), "released 1 driven 0 edges 4") << story(run);
}

// 160 MHz / (256 x 14): 44642.86 frames a second, two slots each. The DMA fills the FIFO's
// 8 words when the block starts, then one word per slot played: the 64th word leaves memory
// after 56 slots, 627 us.
TEST(Sai, BlockAPlaysAtTheDividedRateFedByItsDmaChannel) {
    BootSetup setup = setup_for(BusScenario::SaiPlays);
    // The lambda takes a copy of the present configure before the assignment replaces it, and
    // calls that copy first, so the I2C and SPI devices of setup_for() stay in place. The tests
    // below extend the set-up in the same way.
    setup.configure = [configure = setup.configure](sim::Board& board) {
        configure(board);
        auto& sai = board.model<sim::Sai>("SAI1");
        board.on_boot_end([&board, &sai] {
            std::ofstream(board.folder().file("sai.txt"))
                << std::lround(sai.frame_rate() * 100) << " " << sai.words_played() << " "
                << (sai.underruns() > 0);
        });
    };
    const BootRun run = morvik::testing::boot("bus_scenarios", setup);
    const auto line = run.line_after("sai: ");
    ASSERT_TRUE(line) << story(run);
    unsigned channel = 0;
    unsigned half = 0;
    unsigned complete = 0;
    unsigned us = 0;
    // A report that does not match in all four numbers stops the test here, before variables still
    // at 0 are compared.
    ASSERT_EQ(sscanf(line->c_str(), "channel %u half %u complete %u after %u us", &channel, &half,
                     &complete, &us),
              4)
        << *line;
    EXPECT_EQ(channel, 11u);
    EXPECT_EQ(half, 1u);
    EXPECT_EQ(complete, 1u);
    EXPECT_NEAR(us, 627, 10);
    // Every sample played; then the FIFO ran dry.
    EXPECT_EQ(read_file(run.board_dir / "sai.txt"), "4464286 64 1");
}

TEST(Sai, ABlockThatNeverStopsEndsTheSetUpWithItsErrorAndTheBootGoesOn) {
    BootSetup setup = setup_for(BusScenario::DmaAllocate);
    setup.configure = [configure = setup.configure](sim::Board& board) {
        configure(board);
        board.model<sim::Sai>("SAI1").never_stop();
    };
    const BootRun run = morvik::testing::boot("bus_scenarios", setup);
    // The list must hold this one entry, so a later message that the set-up is done would fail the
    // test as well.
    EXPECT_EQ(entries_of(run, "MavoHalSAI"),
              std::vector<std::string>{"E mavo_hal_sai_disable failed"})
        << story(run);
    // No channel was taken: the allocator hands out all twelve.
    EXPECT_EQ(run.line_after("allocations: "), "11 10 9 8 7 6 5 4 3 2 1 0 none") << story(run);
}

TEST(Usb, ThePowerUpLeavesTheCoreResetPoweredAndSoftDisconnected) {
    BootSetup setup = setup_for(BusScenario::DmaAllocate);
    setup.configure = [configure = setup.configure](sim::Board& board) {
        configure(board);
        auto& otg = board.model<sim::OtgHs>("OTG_HS");
        board.on_boot_end([&board, &otg] {
            namespace vosr = stm32u5::pwr::vosr;
            // Reads the register values straight from the models by their offset, after the
            // firmware has finished with them.
            const uint32_t v = sim::chip(board).pwr->value(offsetof(stm32u5::pwr::Registers, VOSR));
            const uint32_t phy =
                sim::chip(board).syscfg->value(offsetof(stm32u5::syscfg::Registers, OTGHSPHYCR));
            using R = stm32u5::otg::Registers;
            // Everything from phy on is in hex. phy d is 3 << 2 for the clock selection plus the
            // enable bit; gotgctl 100c0 is bit 16 plus bits 7 and 6; grstctl 80000000 is the idle
            // flag alone; dctl 2 is the soft disconnect bit.
            std::ofstream(board.folder().file("usb.txt"))
                << "boosters " << bool(v & vosr::BOOSTRDY) << bool(v & vosr::USBBOOSTRDY) << " phy "
                << std::hex << phy << " gotgctl " << otg.value(offsetof(R, GOTGCTL)) << " gccfg "
                << otg.value(offsetof(R, GCCFG)) << " gahbcfg " << otg.value(offsetof(R, GAHBCFG))
                << " grstctl " << otg.value(offsetof(R, GRSTCTL)) << " dctl "
                << otg.value(offsetof(R, DCTL)) << " pull-up " << otg.pulls_up_dp();
        });
    };
    const BootRun run = morvik::testing::boot("bus_scenarios", setup);
    EXPECT_EQ(entries_of(run, "MavoHalUsb"), std::vector<std::string>{"I Init OK"}) << story(run);
    // PHY enabled on its 16 MHz reference (CLKSEL 3); B-session forced valid (BVALOEN,
    // BVALOVAL) over CIDSTS; VBUS sensing and the global interrupt off; the core idle after
    // its reset; SDIS set, so D+ stays released.
    EXPECT_EQ(read_file(run.board_dir / "usb.txt"),
              "boosters 11 phy d gotgctl 100c0 gccfg 0 gahbcfg 0 grstctl 80000000 dctl 2 "
              "pull-up 0");
}

// One way for the USB power-up to fail: fault breaks the model before the boot, and error is the
// text the firmware must log for it. name becomes the end of the test's name, so it may hold
// letters, digits and underscores only.
struct UsbFaultCase {
    const char* name;
    std::function<void(sim::Board&)> fault;
    const char* error;
};
// Without this, GoogleTest would print the parameter as raw bytes.
void PrintTo(const UsbFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class UsbFault : public ::testing::TestWithParam<UsbFaultCase> {};

// Each wait gives up after 10 ms with its error; USB stays down and the start-up goes on.
TEST_P(UsbFault, EndsThePowerUpWithItsErrorAndTheStartUpGoesOn) {
    const UsbFaultCase& c = GetParam();
    BootSetup setup = setup_for(BusScenario::DmaAllocate);
    setup.configure = [configure = setup.configure, fault = c.fault](sim::Board& board) {
        // The ordinary set-up comes first, then the fault, so just the one wait under test differs
        // from a normal board.
        configure(board);
        fault(board);
    };
    const BootRun run = morvik::testing::boot("bus_scenarios", setup);
    // A single entry is expected: the power-up stops at its first failed wait and does not report
    // "Init OK" afterwards.
    EXPECT_EQ(entries_of(run, "MavoHalUsb"), std::vector<std::string>{std::string("E ") + c.error})
        << story(run);
    const auto sai = entries_of(run, "MavoHalSAI");
    // Has to stop the test when the list is empty, because back() below needs an element.
    ASSERT_FALSE(sai.empty()) << story(run);
    EXPECT_EQ(sai.back(), "I mavo_hal_sai_init done");
    // Checks that the scenario printed its closing line, so the boot ran to its end in spite of
    // the fault.
    EXPECT_TRUE(run.line_after("done"));
}

sim::OtgHs& otg_of(sim::Board& board) {
    return board.model<sim::OtgHs>("OTG_HS");
}

// The cases follow the power-up in order: the two boosters, the bus idle before the reset, the
// reset itself, and the bus idle after it. Each one lets the earlier waits succeed, so the error
// text tells which wait gave up.
INSTANTIATE_TEST_SUITE_P(
    Buses, UsbFault,
    ::testing::Values(
        UsbFaultCase{"EpodBooster", [](sim::Board& b) { sim::chip(b).pwr->booster_never_ready(); },
                     "Failed to enable EPOD booster"},
        UsbFaultCase{"UsbBooster",
                     [](sim::Board& b) { sim::chip(b).pwr->usb_booster_never_ready(); },
                     "Failed to enable USBEPOD booster"},
        UsbFaultCase{"AhbBusyBeforeReset", [](sim::Board& b) { otg_of(b).ahb_never_idle(); },
                     "AHB is not idle before core reset"},
        UsbFaultCase{"ResetNeverCompletes",
                     [](sim::Board& b) { otg_of(b).reset_never_completes(); },
                     "Failed to reset USB core"},
        UsbFaultCase{"AhbBusyAfterReset", [](sim::Board& b) { otg_of(b).busy_after_reset(); },
                     "AHB is not idle after core reset"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A scenario that must end in a fatal check. Cases that give no message of their own expect the
// general text of the check.
struct CrashCase {
    const char* name;
    BusScenario scenario;
    const char* message = "mavo_check failed";
};
void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

class BusCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(BusCrash, IsAFatalCheck) {
    const BootRun run = boot(GetParam().scenario);
    // The line ending is part of the search, so a longer message that merely begins with the
    // expected text does not match.
    EXPECT_NE(run.serial.find(std::string("[CRASH][Runner] ") + GetParam().message + "\r\n"),
              std::string::npos)
        << story(run);
    // The crash has to end in a reset; a firmware that logged the message and carried on would
    // fail here.
    EXPECT_EQ(run.end(), sim::BootEnd::Reset);
}

// The two channel errors bring their own text, which tells an invalid channel from one that was
// not allocated; the other three share the default message.
INSTANTIATE_TEST_SUITE_P(
    Buses, BusCrash,
    ::testing::Values(CrashCase{"I2cTimeout0", BusScenario::I2cTimeout0},
                      CrashCase{"SpiTransmitNothing", BusScenario::SpiTransmitNothing},
                      CrashCase{"SpiReleaseNotCurrent", BusScenario::SpiReleaseNotCurrent},
                      CrashCase{"DmaInvalidChannel", BusScenario::DmaInvalidChannel,
                                "Invalid GPDMA channel"},
                      CrashCase{"DmaNotAllocated", BusScenario::DmaNotAllocated,
                                "GPDMA channel is not allocated"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
