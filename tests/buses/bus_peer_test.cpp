// The board's I2C and SPI traces read by sigrok-cli's protocol decoders: the addresses, bytes
// and chip-select windows it finds are the ones the bus models recorded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "bus_scenarios.h"
#include "nvm_fixture.h"
#include "peer_programs.h"
#include "sim/board.h"
#include "sim/models/i2c.h"
#include "sim/models/spi.h"

namespace {

using morvik::testing::have;
using morvik::testing::i2c_in_decoder_terms;
using morvik::testing::run_command;

using morvik::testing::BootRun;
using morvik::testing::BootSetup;

constexpr uint8_t kDeviceAddress = 0x6B;

std::string hex(uint32_t value) {
    char text[8];
    snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A boot of `scenario` with the register device on I2C1 and a recorder on SPI1, tracing
// `lines`; the models' records are written into the board folder as the decoder would show
// them.
BootRun traced_boot(BusScenario scenario, std::vector<std::string> lines) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 0.2;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(scenario)});
    setup.trace_file = setup.board_dir / "buses.vcd";
    setup.trace_lines = std::move(lines);
    setup.configure = [](sim::Board& board) {
        auto& device = board.keep<sim::I2cRegisterDevice>();
        auto& i2c = board.model<sim::I2c>("I2C1");
        i2c.attach(kDeviceAddress, device);
        auto& recorder = board.keep<sim::SpiRecorder>();
        board.model<sim::Spi>("SPI1").attach(recorder);
        board.on_boot_end([&board, &i2c, &recorder] {
            std::ofstream(board.folder().file("i2c.txt")) << i2c_in_decoder_terms(i2c.record());
            std::ofstream spi(board.folder().file("spi.txt"));
            for (const auto& transfer : recorder.transfers()) {
                spi << "spi-1:";
                for (uint8_t byte : transfer) {
                    spi << " " << hex(byte);
                }
                spi << "\n";
            }
        });
    };
    return morvik::testing::boot("bus_scenarios", setup);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The decoder's lines that start with `prefix` (its other rows, such as the R/W bit, left
// out). Idle stretches between edges are compressed: both buses are clocked, so the decoders
// need the order of the edges, not the length of the pauses.
std::string decode(const BootRun& run, const std::string& decoder, const std::string& annotations,
                   const std::vector<std::string>& prefixes) {
    const std::string output =
        run_command("sigrok-cli -I vcd:compress=2000 -i " + (run.board_dir / "buses.vcd").string() +
                    " -P " + decoder + " -A " + annotations + " 2>&1");
    std::string kept;
    for (const auto& line : lines_of(output)) {
        for (const auto& prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0) {
                kept += line + "\n";
                break;
            }
        }
    }
    return kept.empty() ? output : kept;
}

TEST(BusPeer, SigrokFindsTheAddressesAndBytesOfTheRegisterAccessesOnI2c1) {
    if (!have("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli (Debian sigrok-cli) is not installed";
    }
    const BootRun run = traced_boot(BusScenario::I2cRegisters, {"i2c1.scl", "i2c1.sda"});
    ASSERT_EQ(run.line_after("registers: "), "1 1 1 1 value a5 pair 1234") << run.semihost;
    const std::string decoded =
        decode(run, "i2c:scl=scl:sda=sda", "i2c=address-read:address-write:data-read:data-write",
               {"i2c-1: Address", "i2c-1: Data"});
    const std::string recorded = read_file(run.board_dir / "i2c.txt");
    EXPECT_EQ(decoded, recorded);
    // Register 0x10 written with 0xA5, 0x20 with 0x1234, then both read back.
    EXPECT_EQ(lines_of(recorded), (std::vector<std::string>{
                                      "i2c-1: Address write: 6B",
                                      "i2c-1: Data write: 10",
                                      "i2c-1: Data write: A5",
                                      "i2c-1: Address write: 6B",
                                      "i2c-1: Data write: 20",
                                      "i2c-1: Data write: 12",
                                      "i2c-1: Data write: 34",
                                      "i2c-1: Address write: 6B",
                                      "i2c-1: Data write: 10",
                                      "i2c-1: Address read: 6B",
                                      "i2c-1: Data read: A5",
                                      "i2c-1: Address write: 6B",
                                      "i2c-1: Data write: 20",
                                      "i2c-1: Address read: 6B",
                                      "i2c-1: Data read: 12",
                                      "i2c-1: Data read: 34",
                                  }));
}

TEST(BusPeer, SigrokFindsTheBytesOfEachChipSelectWindowOnSpi1) {
    if (!have("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli (Debian sigrok-cli) is not installed";
    }
    const BootRun run = traced_boot(BusScenario::SpiTransmit, {"spi1.sck", "spi1.mosi", "spi1.cs"});
    ASSERT_EQ(run.line_after("spi: "), "1 1 1") << run.semihost;
    // The back display's mode 3, MSB first, 8-bit words, chip select active low.
    const std::string decoded =
        decode(run, "spi:clk=sck:mosi=mosi:cs=cs:cpol=1:cpha=1", "spi=mosi-transfer", {"spi-1:"});
    const std::string recorded = read_file(run.board_dir / "spi.txt");
    EXPECT_EQ(decoded, recorded);
    EXPECT_EQ(recorded, "spi-1: AE 15 00 4F A0 12\nspi-1: AE\n");
}

} // namespace
