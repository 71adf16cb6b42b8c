// USB-PD on the CC line as the board traces it, read back by sigrok-cli's usb_power_delivery
// decoder: a source's capabilities, the sink's request, Accept, PS_RDY with their GoodCRCs,
// and a Hard Reset, each with a CRC the decoder checks.
#include <gtest/gtest.h>

#include "peer_programs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/models/signal.h"
#include "sim/parts/usb_pd_wire.h"

namespace {

using morvik::testing::have;
using morvik::testing::run_command;

using sim::parts::PdOrderedSet;

// Header: type, data role, revision 3.0, power role, message id, object count.
std::vector<uint8_t> message(uint8_t type, bool source, uint8_t id,
                             const std::vector<uint32_t>& objects = {}) {
    // One flag fills both role bits: a source is also the DFP and a sink the UFP.
    const unsigned role = source ? 1 : 0;
    // The object count starts at bit 12 and has three bits, so an eighth object would spill into
    // the extended bit. The 9 V request below, with id 0 and one object, gets header 0x1082.
    const auto header =
        uint16_t(type | role << 5 | 2u << 6 | role << 8 | (id & 7u) << 9 | objects.size() << 12);
    std::vector<uint8_t> bytes = {uint8_t(header), uint8_t(header >> 8)};
    for (uint32_t object : objects) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(uint8_t(object >> shift));
        }
    }
    // No padding here: every byte returned is sent on the line, and the CRC is added when the line
    // bits are made.
    return bytes;
}

uint32_t fixed(uint32_t mv, uint32_t ma) {
    return (mv / 50) << 10 | (ma / 10);
}

// A hard reset is only its ordered set, so its bytes stay empty.
struct Packet {
    PdOrderedSet set;
    std::vector<uint8_t> bytes;
};

TEST(UsbPdWirePeer, SigrokDecodesTheNegotiationWithGoodCrcs) {
    if (!have("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli (Debian sigrok-cli) is not installed";
    }
    // GoodCRC and the source's capabilities are both type 1; the object count in the header tells
    // them apart.
    constexpr uint8_t kGoodCrc = 1, kAccept = 3, kPsRdy = 6, kSourceCaps = 1, kRequest = 2;
    const uint32_t pps = 3u << 30 | (11000 / 100) << 17 | (3300 / 100) << 8 | (3000 / 50);
    // Object position 2 is the 9 V supply in the list below. Bits 24 and 25 are the two flags the
    // decoder prints in brackets, and 300 * 10 mA is given as both operating and maximum current.
    const uint32_t request_9v = 2u << 28 | 3u << 24 | 300u << 10 | 300u;
    // Each GoodCRC repeats the id of the message it answers, while source and sink number their
    // own messages separately: the source sends 0, 1, 2 and the sink's request is 0.
    const std::vector<Packet> packets = {
        {PdOrderedSet::Sop,
         message(kSourceCaps, true, 0,
                 {fixed(5000, 3000), fixed(9000, 3000), fixed(15000, 3000), pps})},
        {PdOrderedSet::Sop, message(kGoodCrc, false, 0)},
        {PdOrderedSet::Sop, message(kRequest, false, 0, {request_9v})},
        {PdOrderedSet::Sop, message(kGoodCrc, true, 0)},
        {PdOrderedSet::Sop, message(kAccept, true, 1)},
        {PdOrderedSet::Sop, message(kGoodCrc, false, 1)},
        {PdOrderedSet::Sop, message(kPsRdy, true, 2)},
        {PdOrderedSet::Sop, message(kGoodCrc, false, 2)},
        {PdOrderedSet::HardReset, {}},
        // The decoder reports a packet when the next one begins: one more closes the list.
        {PdOrderedSet::Sop, message(kGoodCrc, false, 0)},
    };

    sim::Signal cc1("cc1", false);
    sim::VcdTrace trace;
    trace.add(cc1, "ucpd1", "cc1");
    uint64_t t = 20'000;
    for (const auto& packet : packets) {
        // The edges come back with absolute times counted from t, so they are driven as they are.
        for (const auto& [ns, level] :
             sim::parts::pd_bmc_edges(sim::parts::pd_line_bits(packet.set, packet.bytes), t)) {
            cc1.drive(ns, level);
        }
        // Packets differ in length, so the next start is taken from the last edge and not from a
        // fixed period.
        t = cc1.last_change_ns() + 150'000; // the gap between messages on a real line
    }
    // The process id keeps test processes running at the same time from writing to the same file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("usb_pd_wire_peer_" + std::to_string(getpid()) + ".vcd");
    // The temporary stream is closed at the end of this statement, so the whole trace is on disk
    // before sigrok-cli opens it.
    std::ofstream(file) << trace.text();
    const std::string decoded = run_command(
        "sigrok-cli -I vcd:downsample=10 -i " + file.string() +
        " -P usb_power_delivery:cc1=cc1:fulltext=yes -A usb_power_delivery=text:warnings 2>&1");
    // The file goes before the first assertion, so a failed one does not leave it behind.
    std::filesystem::remove(file);

    std::vector<std::string> lines;
    std::istringstream in(decoded);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const std::vector<std::string> expected = {
        "SRC[0]: SOURCE CAP - [1] [Fixed] 5V 3A (15W)",
        "SNK[0]: GOOD CRC",
        "SNK[0]: REQUEST",
        "SRC[0]: GOOD CRC",
        "SRC[1]: ACCEPT",
        "SNK[1]: GOOD CRC",
        "SRC[2]: PS RDY",
        "SNK[2]: GOOD CRC",
        "HRST",
    };
    // The count must stop the test when it is wrong, because the checks below index lines
    // directly. Error output is merged into the text, so an extra message from the tool fails here
    // too.
    ASSERT_EQ(lines.size(), expected.size()) << decoded;
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    }
    EXPECT_NE(lines[0].find("[2] [Fixed] 9V 3A"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[3] [Fixed] 15V 3A"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[4] [Programmable|PPS] 3.3/11V 3A"), std::string::npos) << lines[0];
    // The request itself carries only position 2; the decoder takes the 9 V from the capabilities
    // it read in the first packet.
    EXPECT_NE(lines[2].find("(PDO #2: Fixed 9V) 3A (operating) / 3A (max) [comm_cap] [no_suspend]"),
              std::string::npos)
        << lines[2];
    EXPECT_EQ(decoded.find("Bad CRC"), std::string::npos) << decoded;
}

} // namespace
