// The board's serial lines against programs made by others: a pyserial program on a
// pseudo-terminal talks to a port at its rate, and sigrok-cli's protocol decoders read the
// board's logic traces.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "peer_programs.h"
#include "serial_scenarios.h"
#include "sim/serial_lines.h"

namespace {

using morvik::testing::have;
using morvik::testing::run_command;

using morvik::testing::BootRun;
using morvik::testing::BootSetup;

BootSetup setup_for(SerialScenario s, double time_limit_s) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = time_limit_s;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(s)});
    return setup;
}

TEST(SerialPeer, AProgramOnAPseudoTerminalTalksToThePortAtItsRate) {
    // Debian's interpreter, which python3-serial installs into.
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (std::system((python + " -c 'import serial' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "python3 with pyserial (Debian python3-serial) is not installed";
    }
    // The scenario resets the device once it has echoed; the limit only bounds a peer that
    // never answers.
    BootSetup setup = setup_for(SerialScenario::Echo, 20);
    setup.real_time = true;
    const auto link = setup.board_dir / "usart1.tty";
    sim::SerialEndpoint endpoint;
    ASSERT_EQ(sim::parse_serial_endpoint("pty:" + link.string(), endpoint), std::nullopt);
    setup.serial_lines["usart1"] = endpoint;
    // The peer starts first: it waits for the terminal, and what it writes waits in the
    // terminal until the port's receiver is on.
    const std::string peer = std::string(MORVIK_SERIAL_TEST_DIR) + "/pty_echo_peer.py";
    FILE* program =
        popen((python + " " + peer + " " + link.string() + " 115200 hello").c_str(), "r");
    ASSERT_NE(program, nullptr);
    const BootRun run = morvik::testing::boot("serial_scenarios", setup);
    char reply[256] = {};
    const bool got = fgets(reply, sizeof reply, program) != nullptr;
    pclose(program);
    EXPECT_TRUE(got) << run.semihost << run.board_log << run.serial;
    EXPECT_EQ(std::string(reply), "HELLO\n") << run.semihost;
    EXPECT_EQ(run.line_after("echoed "), "6");
    EXPECT_EQ(run.end(), sim::BootEnd::Reset) << run.outcome.last.detail;
}

TEST(SerialPeer, SigrokDecodesTheLogFromTheTraceOfUsart6) {
    if (!have("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli (Debian sigrok-cli) is not installed";
    }
    BootSetup setup = setup_for(SerialScenario::LogPortAcquire, 0.3);
    setup.trace_file = setup.board_dir / "log.vcd";
    setup.trace_lines = {"usart6.tx"};
    const BootRun run = morvik::testing::boot("serial_scenarios", setup);
    ASSERT_TRUE(std::filesystem::exists(setup.trace_file)) << run.outcome.last.detail;
    const std::string decoded =
        run_command("sigrok-cli -I vcd:downsample=50 -i " + setup.trace_file.string() +
                    " -P uart:baudrate=230400:rx=tx -A uart=rx-data 2>&1");
    // One "uart-1: XX" line per byte; the bytes are the log as the board printed it.
    std::string bytes;
    std::istringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        unsigned value = 0;
        if (sscanf(line.c_str(), "uart-1: %x", &value) == 1) {
            bytes += char(value);
        }
    }
    ASSERT_FALSE(bytes.empty()) << decoded;
    EXPECT_EQ(bytes, run.serial.substr(0, bytes.size()));
    EXPECT_GE(bytes.size() + 16, run.serial.size())
        << "decoded " << bytes.size() << " of " << run.serial.size();
}

} // namespace
