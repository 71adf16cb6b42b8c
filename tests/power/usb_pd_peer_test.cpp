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
#include "sim/board.h"
#include "sim/models/ucpd.h"
#include "sim/parts/usb_pd_source.h"
#include "usb_pd_scenarios.h"

namespace {

using sim::parts::PdOrderedSet;
using sim::parts::PdSupply;

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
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

} // namespace
