// The charger's register accesses on the board's I2C1 trace, read by sigrok-cli's i2c
// decoder: the addresses and bytes it finds are those the I2C1 model recorded while the power
// service started and ticked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "peer_programs.h"
#include "power_scenarios.h"
#include "sim/board.h"
#include "sim/models/i2c.h"

namespace {

using morvik::testing::have;
using morvik::testing::i2c_in_decoder_terms;
using morvik::testing::run_command;

TEST(PowerPeer, SigrokReadsTheChargersRegisterAccessesAsI2c1RecordedThem) {
    if (!have("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli (Debian sigrok-cli) is not installed";
    }
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 1.5; // the start-up and the first tick
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(PowerScenario::Info)});
    setup.trace_file = setup.board_dir / "i2c1.vcd";
    setup.trace_lines = {"i2c1.scl", "i2c1.sda"};
    setup.configure = [](sim::Board& board) {
        auto& i2c = board.model<sim::I2c>("I2C1");
        board.on_boot_end([&board, &i2c] {
            std::ofstream(board.folder().file("i2c.txt")) << i2c_in_decoder_terms(i2c.record());
        });
    };
    const auto run = morvik::testing::boot("power_scenarios", setup);
    ASSERT_EQ(run.end(), sim::BootEnd::TimeLimit) << run.serial;

    // Both buses' edges in order are what the decoder needs; long pauses are compressed.
    const std::string output =
        run_command("sigrok-cli -I vcd:compress=2000 -i " + setup.trace_file.string() +
                    " -P i2c:scl=scl:sda=sda -A "
                    "i2c=address-read:address-write:data-read:data-write"
                    " 2>&1");
    std::string decoded;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("i2c-1: Address", 0) == 0 || line.rfind("i2c-1: Data", 0) == 0) {
            decoded += line + "\n";
        }
    }
    std::ifstream in(setup.board_dir / "i2c.txt");
    std::stringstream recorded;
    recorded << in.rdbuf();
    EXPECT_EQ(decoded, recorded.str()) << output.substr(0, 2000);

    // The identification (0x48 read as 0x19), the interrupt masks (0x28 <- 0xFE ...) and the
    // input limit of 500 mA (0x06 <- 0x00 0x32) are among them.
    for (const char* access :
         {"i2c-1: Address write: 6B\ni2c-1: Data write: 48\ni2c-1: Address read: 6B\n"
          "i2c-1: Data read: 19\n",
          "i2c-1: Address write: 6B\ni2c-1: Data write: 28\ni2c-1: Data write: FE\n",
          "i2c-1: Address write: 6B\ni2c-1: Data write: 06\ni2c-1: Data write: 00\n"
          "i2c-1: Data write: 32\n"}) {
        EXPECT_NE(decoded.find(access), std::string::npos) << access;
    }
}

} // namespace
