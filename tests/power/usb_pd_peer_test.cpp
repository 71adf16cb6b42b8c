// The board's logic trace of the CC line during a negotiation of the sink's test image with
// the PD source, decoded by sigrok-cli's usb_power_delivery decoder: every packet the UCPD1
// model sent or received is on the line, in order, with its role, message id and kind, and
// with a good CRC.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "peer_programs.h"
#include "sim/board.h"
#include "sim/models/i2c.h"
#include "sim/models/ucpd.h"
#include "sim/parts/usb_pd_source.h"
#include "sim/parts/usb_source.h"
#include "stm32u5/i2c.h"
#include "usb_pd_scenarios.h"

namespace {

using morvik::testing::have;
using morvik::testing::i2c_in_decoder_terms;
using morvik::testing::run_command;

using sim::parts::PdOrderedSet;
using sim::parts::PdSupply;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> lines_of_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return lines_of(text.str());
}

// How the decoder names a packet: "SRC[1]: ACCEPT", "HRST".
std::string decoder_name(const sim::Ucpd::Packet& packet) {
    if (packet.set == PdOrderedSet::HardReset) {
        return "HRST";
    }
    const auto header = uint16_t(packet.bytes[0] | packet.bytes[1] << 8);
    const bool control = ((header >> 12) & 7) == 0;
    const unsigned type = header & 0x1F;
    std::string kind = "?";
    if (control) {
        kind = type == 1   ? "GOOD CRC"
               : type == 3 ? "ACCEPT"
               : type == 4 ? "REJECT"
               : type == 6 ? "PS RDY"
                           : "?";
    } else {
        kind = type == 1 ? "SOURCE CAP" : type == 2 ? "REQUEST" : type == 4 ? "SINK CAP" : "?";
    }
    return std::string(header & (1u << 8) ? "SRC" : "SNK") + "[" +
           std::to_string((header >> 9) & 7) + "]: " + kind;
}

TEST(UsbPdPeer, SigrokReadsTheNegotiationOffTheBoardsCcTrace) {
    if (!have("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli (Debian sigrok-cli) is not installed";
    }
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 1.1;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(UsbPdScenario::Ask9V)});
    setup.trace_file = setup.board_dir / "cc.vcd";
    setup.trace_lines = {"ucpd1.cc1"};
    setup.configure = [](sim::Board& board) {
        sim::parts::UsbPdSourceConfig config;
        config.supplies = {{PdSupply::Kind::Fixed, 5000, 5000, 3000},
                           {PdSupply::Kind::Fixed, 9000, 9000, 3000}};
        auto& source = board.keep<sim::parts::UsbPdSource>(config);
        auto& ucpd = board.model<sim::Ucpd>("UCPD1");
        ucpd.attach_partner(source);
        board.on_boot_end([&board, &ucpd] {
            std::ofstream out(board.folder().file("packets.txt"));
            for (const auto& packet : ucpd.packets()) {
                out << decoder_name(packet) << "\n";
            }
        });
    };
    const auto run = morvik::testing::boot("usb_pd_scenarios", setup);
    std::vector<std::string> recorded;
    {
        std::ifstream in(setup.board_dir / "packets.txt");
        for (std::string line; std::getline(in, line);) {
            recorded.push_back(line);
        }
    }
    // The hard reset, the 5 V negotiation (8 packets) and the 9 V one (6).
    ASSERT_EQ(recorded.size(), 15u) << run.semihost;
    const std::string decoded = run_command(
        "sigrok-cli -I vcd:downsample=100 -i " + setup.trace_file.string() +
        " -P usb_power_delivery:cc1=cc1:fulltext=yes -A usb_power_delivery=text:warnings 2>&1");
    std::vector<std::string> lines;
    std::istringstream in(decoded);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The trace runs to the boot's end, so the decoder reports the last packet too.
    ASSERT_EQ(lines.size(), recorded.size()) << decoded;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_NE(lines[i].find(recorded[i]), std::string::npos)
            << "packet " << i << ": " << lines[i] << " / " << recorded[i];
    }
    EXPECT_EQ(decoded.find("Bad CRC"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("(PDO #2: Fixed 9V) 3A (operating) / 3A (max)"), std::string::npos)
        << decoded;
}

// The updater image with a PD charger: the CC line and I2C1 traced together, the PD packets
// read back by the usb_power_delivery decoder and the charger's register accesses by the i2c
// decoder, each as the UCPD1 and I2C1 models recorded them.
TEST(UsbPdPeer, SigrokReadsTheUpdatersContractAndChargerAccessesOffOneTrace) {
    if (!have("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli (Debian sigrok-cli) is not installed";
    }
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 2.5;
    ASSERT_EQ(
        sim::parts::parse_usb_source("pd:5V3A,9V3A", setup.values.of<sim::parts::UsbSource>()),
        std::nullopt);
    setup.trace_file = setup.board_dir / "port.vcd";
    setup.trace_lines = {"ucpd1.cc1", "i2c1.scl", "i2c1.sda"};
    setup.configure = [](sim::Board& board) {
        board.on_boot_end([&board] {
            std::ofstream packets(board.folder().file("packets.txt"));
            for (const auto& packet : board.model<sim::Ucpd>("UCPD1").packets()) {
                packets << decoder_name(packet) << "\n";
            }
            std::ofstream(board.folder().file("i2c.txt"))
                << i2c_in_decoder_terms(board.model<sim::I2c>("I2C1").record());
        });
    };
    const auto run = morvik::testing::boot("morvik-updater", setup);
    ASSERT_NE(run.serial.find("USB PD Mode: 9.000V 3.000A"), std::string::npos) << run.serial;

    const auto packets = lines_of_file(setup.board_dir / "packets.txt");
    const auto pd = lines_of(run_command(
        "sigrok-cli -I vcd:downsample=100 -i " + setup.trace_file.string() +
        " -P usb_power_delivery:cc1=cc1:fulltext=yes -A usb_power_delivery=text:warnings 2>&1"));
    ASSERT_EQ(pd.size(), packets.size());
    for (size_t i = 0; i < pd.size(); i++) {
        EXPECT_NE(pd[i].find(packets[i]), std::string::npos) << i << ": " << pd[i];
    }

    // Both I2C lines are clocked: the decoder needs the order of the edges, not the pauses.
    std::string i2c;
    for (const auto& line : lines_of(run_command(
             "sigrok-cli -I vcd:compress=2000 -i " + setup.trace_file.string() +
             " -P i2c:scl=scl:sda=sda -A i2c=address-read:address-write:data-read:data-write "
             "2>&1"))) {
        if (line.rfind("i2c-1: Address", 0) == 0 || line.rfind("i2c-1: Data", 0) == 0) {
            i2c += line + "\n";
        }
    }
    const auto recorded = lines_of_file(setup.board_dir / "i2c.txt");
    ASSERT_GT(recorded.size(), 100u); // identification, configuration, ticks
    EXPECT_EQ(lines_of(i2c), recorded);
    EXPECT_EQ(recorded.front(), "i2c-1: Address write: 6B");
}

} // namespace
