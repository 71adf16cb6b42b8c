// The USB-PD sink on the board: the sink's test image against the PD source on the CC lines,
// one boot per case, checked by the contracts the image reports, the sink's log and what the
// source saw and did.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "sim/board.h"
#include "sim/models/ucpd.h"
#include "sim/parts/usb_pd_source.h"
#include "sim/parts/usb_source.h"
#include "usb_pd_scenarios.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;
using sim::parts::PdSupply;
using sim::parts::UsbPdSourceConfig;
using Kind = PdSupply::Kind;

// The two voltages are the lower and upper bound in mV, equal for a fixed supply; the last number
// is the current in mA. The PPS range of 3300 to 11000 mV includes the 7 V that the scenarios
// request.
const PdSupply k5V{Kind::Fixed, 5000, 5000, 3000};
const PdSupply k9V{Kind::Fixed, 9000, 9000, 3000};
const PdSupply k15V{Kind::Fixed, 15000, 15000, 3000};
const PdSupply kPps{Kind::Pps, 3300, 11000, 3000};

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct PdRun {
    BootRun boot;
    std::string source; // the source's history, one line each: "<ms> <text>"
    std::string errors; // protocol errors the source saw

    // Collects the contracts in the order the image reported them, without their times, so tests
    // can compare whole sequences. "contract 9000 mV 3000 mA at ..." becomes "9000 mV 3000 mA": 9
    // is the length of "contract ", and the cut ends before " at ". Without " at " the rest of the
    // line is kept.
    std::vector<std::string> contracts() const {
        std::vector<std::string> out;
        for (const std::string& line : boot.lines()) {
            if (line.starts_with("contract ")) {
                out.push_back(line.substr(9, line.find(" at ") - 9));
            }
        }
        return out;
    }
    // Counts occurrences, not lines, and matches anywhere in the history. A text that is a prefix
    // of a longer one is counted there too, so tests include enough of the line to tell them
    // apart.
    size_t source_count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = source.find(text); at != std::string::npos;
             at = source.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    size_t log_count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = boot.serial.find(text); at != std::string::npos;
             at = boot.serial.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    // Joins both ends' accounts of the run, so a failed expectation shows what the sink and the
    // source each did.
    std::string story() const {
        return "boot ended: " + boot.outcome.last.detail + "\nreport:\n" + boot.semihost +
               "source:\n" + source + "serial:\n" + boot.serial + "board:\n" + boot.board_log;
    }
};

// A second source plugged in at `replug_s` after the first is pulled out at `unplug_s`.
struct Replug {
    // Both times are simulated seconds from the start of the boot, and the unplugging has to come
    // first.
    double unplug_s = 0;
    double replug_s = 0;
    UsbPdSourceConfig config;
};

// Boots the sink's image once with the scenario in backup SRAM and a source on the CC lines. The
// source lives inside the board, so its history travels through files in the board folder that are
// read back after the boot.
PdRun run(UsbPdScenario scenario, const UsbPdSourceConfig& config, double seconds = 2.5,
          const std::optional<Replug>& replug = std::nullopt) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = seconds;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(scenario)});
    setup.configure = [config, replug](sim::Board& board) {
        auto& source = board.keep<sim::parts::UsbPdSource>(config);
        auto& ucpd = board.model<sim::Ucpd>("UCPD1");
        ucpd.attach_partner(source);
        if (replug) {
            // The second source is created up front but stays unconnected until its scheduled
            // time. The board keeps both, so the references held by the scheduled calls remain
            // valid.
            auto& second = board.keep<sim::parts::UsbPdSource>(replug->config);
            // The clock counts nanoseconds: 1.5 s becomes 1,500,000,000.
            board.clock().schedule_at_ns(uint64_t(replug->unplug_s * 1e9),
                                         [&ucpd] { ucpd.detach_partner(); });
            board.clock().schedule_at_ns(uint64_t(replug->replug_s * 1e9),
                                         [&ucpd, &second] { ucpd.attach_partner(second); });
        }
        // Only the first source's history and errors are written. After a replug, what the second
        // source saw must be checked through the image's report or the log.
        board.on_boot_end([&board, &source] {
            std::ofstream history(board.folder().file("pd-source.txt"));
            for (const auto& entry : source.history()) {
                // Integer division cuts the time down to whole milliseconds, so 1,999,999 ns is
                // written as 1.
                history << entry.ns / 1'000'000 << " " << entry.text << "\n";
            }
            std::ofstream errors(board.folder().file("pd-errors.txt"));
            for (const auto& error : source.protocol_errors()) {
                errors << error << "\n";
            }
        });
    };
    PdRun out{morvik::testing::boot("usb_pd_scenarios", setup), "", ""};
    out.source = read_file(out.boot.board_dir / "pd-source.txt");
    out.errors = read_file(out.boot.board_dir / "pd-errors.txt");
    return out;
}

UsbPdSourceConfig charger(std::vector<PdSupply> supplies) {
    UsbPdSourceConfig config;
    config.supplies = std::move(supplies);
    return config;
}

TEST(UsbPdSink, AChargerOfferingFiveAndNineVoltsEndsInANineVoltContract) {
    const PdRun r = run(UsbPdScenario::Ask9V, charger({k5V, k9V}));
    // The first entry is the Type-C current, known before any PD message. The second is the PD
    // contract for the 5 V object, and the third is the 9 V the scenario asks for.
    EXPECT_EQ(r.contracts(),
              (std::vector<std::string>{"5000 mV 3000 mA", "5000 mV 3000 mA", "9000 mV 3000 mA"}))
        << r.story();
    EXPECT_NE(r.boot.semihost.find("contract 9000 mV 3000 mA at"), std::string::npos);
    // Two accepted requests: the 5 V object first, then the 9 V one.
    EXPECT_NE(r.boot.semihost.find("caps 2 line 1 accepted 2"), std::string::npos) << r.story();
    EXPECT_NE(r.source.find("contract 9000 mV 3000 mA\n"), std::string::npos) << r.story();
    EXPECT_EQ(r.log_count("Request fixed cap 1"), 1u) << r.story();
    EXPECT_EQ(r.log_count("Request fixed cap 2"), 1u) << r.story();
    EXPECT_EQ(r.errors, "");
}

TEST(UsbPdSink, ABatteryObjectIsSkippedAndNineVoltsKeepsItsPosition) {
    const PdRun r = run(
        UsbPdScenario::Ask9V,
        charger({k5V, {Kind::Battery, 5000, 12000, 0, 15000}, {Kind::Fixed, 9000, 9000, 2000}}));
    // Skipped objects still count in the numbering, so 9 V is object 3 although it is the second
    // usable one. In the request word below, 2000 mA is 200 steps of 10 mA, or 0xC8: once in the
    // low ten bits and once shifted up by ten, as 0x32000.
    EXPECT_EQ(r.contracts().back(), "9000 mV 2000 mA") << r.story();
    // Position 3, 2000 mA as operating and maximum current, no USB suspend, USB capable.
    EXPECT_NE(r.source.find("rx Request id 1 330320C8"), std::string::npos) << r.story();
    EXPECT_EQ(r.errors, "");
}

TEST(UsbPdSink, APpsContractIsKeptAliveBeyondTheSourcesTimeout) {
    // The PPS supply is the fourth object, hence "cap 4" below. With a renewal every 10 s, 32 s
    // leaves room for the third one shortly after 30 s.
    const PdRun r = run(UsbPdScenario::AskPps7V, charger({k5V, k9V, k15V, kPps}), 32);
    // Renewals do not appear as new contracts in the image's report, so 7 V is listed once here
    // while the source counts four.
    EXPECT_EQ(r.contracts(),
              (std::vector<std::string>{"5000 mV 3000 mA", "5000 mV 3000 mA", "7000 mV 3000 mA"}))
        << r.story();
    EXPECT_EQ(r.log_count("Request PPS cap 4"), 4u) << r.story(); // the request, 3 renewals
    EXPECT_EQ(r.source_count("contract 7000 mV 3000 mA PPS"), 4u) << r.story();
    EXPECT_EQ(r.source_count("not renewed"), 0u) << r.story();
    EXPECT_EQ(r.log_count("HRST"), 0u);
    EXPECT_EQ(r.errors, "");
}

TEST(UsbPdSink, ThePpsContractIsDroppedWhenTheKeepAliveStops) {
    // The run is long enough for the first PPS contract to lapse and be negotiated again, but ends
    // before the second could lapse too. A longer run could raise the counts of one below.
    const PdRun r = run(UsbPdScenario::AskPps7VOnce, charger({k5V, kPps}), 18);
    EXPECT_EQ(r.source_count("PPS contract not renewed"), 1u) << r.story();
    EXPECT_EQ(r.log_count("HRST"), 1u) << r.story();
    // After the source's hard reset: 5 V at the Type-C current, then 5 V and 7 V again.
    EXPECT_EQ(r.contracts(),
              (std::vector<std::string>{"5000 mV 3000 mA", "5000 mV 3000 mA", "7000 mV 3000 mA",
                                        "5000 mV 3000 mA", "7000 mV 3000 mA"}))
        << r.story();
}

TEST(UsbPdSink, CapabilitiesNobodyAcknowledgesAreResent) {
    const PdRun r = run(UsbPdScenario::Ask9VLate, charger({k5V, k9V}), 3);
    const size_t first_ack = r.source.find("rx GoodCRC");
    ASSERT_NE(first_ack, std::string::npos) << r.story();
    // Only the history before the first acknowledgement matters here; later entries belong to
    // normal negotiation.
    const std::string before = r.source.substr(0, first_ack);
    size_t unanswered = 0;
    for (size_t at = before.find("Source_Capabilities not acknowledged"); at != std::string::npos;
         at = before.find("Source_Capabilities not acknowledged", at + 1)) {
        ++unanswered;
    }
    // 150 ms after attach, then every 150 ms, each sent three times, until the sink's hard
    // reset a second in.
    EXPECT_GE(unanswered, 5u) << r.story();
    // Retry 2 is the third sending of the same message. The line break in the next search excludes
    // the retries of id 1, so it finds the first sending under the new id.
    EXPECT_NE(before.find("tx Source_Capabilities id 0 (retry 2)"), std::string::npos);
    EXPECT_NE(before.find("tx Source_Capabilities id 1\n"), std::string::npos) << r.story();
    EXPECT_NE(before.find("rx Hard Reset"), std::string::npos) << r.story();
    EXPECT_EQ(r.contracts().back(), "9000 mV 3000 mA") << r.story();
}

TEST(UsbPdSink, ThreeHardResetsFallBackToTheTypeCCurrent) {
    UsbPdSourceConfig config = charger({k5V, k9V});
    // The source answers a request with a hard reset, so no PD contract is ever completed.
    config.hard_reset_on_request = true;
    // Differs from the 3000 mA of the PD objects, so a final 1500 mA can only come from the Type-C
    // current.
    config.typec_ma = 1500;
    const PdRun r = run(UsbPdScenario::Ask9V, config, 4);
    EXPECT_EQ(r.log_count("HRST"), 3u) << r.story();
    EXPECT_EQ(r.log_count("Fallback to passive mode"), 1u) << r.story();
    EXPECT_EQ(r.contracts().back(), "5000 mV 1500 mA") << r.story();
    EXPECT_NE(r.boot.semihost.find("caps 0 line 1 accepted 0 passive 1500"), std::string::npos);
    // PD is off: the source's capabilities after the third reset go unanswered.
    const size_t third = r.source.rfind("tx Hard Reset");
    EXPECT_NE(r.source.find("Source_Capabilities not acknowledged", third), std::string::npos)
        << r.story();
}

TEST(UsbPdSink, ARejectedRequestKeepsTheContract) {
    UsbPdSourceConfig config = charger({k5V, k9V});
    // Object 2 is the 9 V supply, so the 5 V request still succeeds and gives the sink a contract
    // to keep.
    config.refused_positions = {2};
    const PdRun r = run(UsbPdScenario::Ask9V, config);
    EXPECT_EQ(r.source_count("request refused: object 2 not available"), 1u) << r.story();
    EXPECT_EQ(r.log_count("Request rejected"), 1u) << r.story();
    EXPECT_EQ(r.contracts(), (std::vector<std::string>{"5000 mV 3000 mA", "5000 mV 3000 mA"}));
    EXPECT_EQ(r.errors, "") << r.story();
}

TEST(UsbPdSink, TheSinkAnswersGetSinkCapAndNotSupported) {
    UsbPdSourceConfig config = charger({k5V});
    config.queries_when_ready = {8, 18}; // Get_Sink_Cap, Get_Status
    const PdRun r = run(UsbPdScenario::Ask9V, config);
    // Each word holds the current in 10 mA steps in its low ten bits and the voltage in 50 mV
    // steps above them. 0x12C is 300, so 3000 mA; 0x19000 is 100 shifted by ten, so 5000 mV;
    // 0x2D000 is 180 shifted by ten, so 9000 mV.
    EXPECT_NE(r.source.find("rx Sink_Capabilities id 1 0401912C 0402D12C"), std::string::npos)
        << r.story();
    EXPECT_NE(r.source.find("rx Not_Supported id 2"), std::string::npos) << r.story();
    EXPECT_EQ(r.log_count("Unsupported control msg 18"), 1u);
    // One capability: no 9 V request.
    EXPECT_EQ(r.contracts(), (std::vector<std::string>{"5000 mV 3000 mA", "5000 mV 3000 mA"}));
    EXPECT_EQ(r.errors, "") << r.story();
}

TEST(UsbPdSink, MessagesOfAPartnerInTheSinkRoleAreNeitherAcknowledgedNorProcessed) {
    UsbPdSourceConfig config = charger({k5V, k9V});
    // The capabilities are the usual ones; only the role they are sent under differs, so the role
    // alone must make the sink ignore them.
    config.sends_as_sink = true;
    const PdRun r = run(UsbPdScenario::Ask9V, config, 2);
    EXPECT_EQ(r.source_count("rx GoodCRC"), 0u) << r.story();
    EXPECT_GE(r.source_count("Source_Capabilities not acknowledged"), 3u) << r.story();
    EXPECT_EQ(r.log_count("Request fixed cap"), 0u) << r.story();
    // The Type-C current does not depend on messages, so this one entry remains.
    EXPECT_EQ(r.contracts(), (std::vector<std::string>{"5000 mV 3000 mA"})) << r.story();
}

TEST(UsbPdSink, APlainTypeCSourceOnCc2GivesItsAdvertisedCurrent) {
    UsbPdSourceConfig config;
    config.pd = false;
    config.cc_line = 2;
    config.typec_ma = 1500;
    const PdRun r = run(UsbPdScenario::Ask9V, config, 1.5);
    EXPECT_EQ(r.contracts(), (std::vector<std::string>{"5000 mV 1500 mA"})) << r.story();
    EXPECT_NE(r.boot.semihost.find("caps 0 line 2 accepted 0 passive 1500"), std::string::npos);
}

TEST(UsbPdSink, UnpluggingAndPluggingInTurnedOverIsSeenByTheCcPolling) {
    UsbPdSourceConfig turned = charger({k5V, k9V});
    turned.cc_line = 2;
    turned.typec_ma = 1500;
    // The cable is out for a full second, longer than the 500 ms between CC polls, so at least one
    // poll finds the lines empty. A gap shorter than the polling interval could pass unnoticed.
    const PdRun r = run(UsbPdScenario::Ask9V, charger({k5V, k9V}), 4.5,
                        Replug{.unplug_s = 1.5, .replug_s = 2.5, .config = turned});
    EXPECT_EQ(r.log_count("CC change line:0 level:0"), 1u) << r.story();
    EXPECT_EQ(r.log_count("CC change line:2 level:2"), 1u) << r.story();
    // The first three entries belong to the first source. The 500 mA entry lies between the two
    // sources, and 1500 mA is the second one's Type-C current, which shows that negotiation began
    // afresh before reaching 9 V again.
    EXPECT_EQ(r.contracts(),
              (std::vector<std::string>{"5000 mV 3000 mA", "5000 mV 3000 mA", "9000 mV 3000 mA",
                                        "5000 mV 500 mA", "5000 mV 1500 mA", "5000 mV 3000 mA",
                                        "9000 mV 3000 mA"}))
        << r.story();
    EXPECT_NE(r.boot.semihost.find("caps 2 line 2 accepted 2"), std::string::npos) << r.story();
}

// The updater image with a PD charger on --usb-input: the power service identifies the
// charger, starts the sink once the cell charges, and asks for 9 V after the 5 V contract.
TEST(UsbPdUpdater, APdChargerEndsInANineVoltContractOfThePowerService) {
    BootSetup setup;
    setup.time_limit_s = 3;
    ASSERT_EQ(sim::parts::parse_usb_source("pd:5V3A,9V3A,15V3A,pps:3.3-11V3A",
                                           setup.values.of<sim::parts::UsbSource>()),
              std::nullopt);
    setup.configure = [](sim::Board& board) {
        board.on_boot_end([&board] {
            // This source is built from the --usb-input text rather than by the test, so it is
            // fetched from the port it is attached to.
            const sim::parts::UsbPdSource* source = board.model<sim::Ucpd>("UCPD1").partner();
            std::ofstream out(board.folder().file("pd-source.txt"));
            for (const auto& entry : source->history()) {
                // Times are left out, so that the check at the end can match neighbouring lines as
                // one text.
                out << entry.text << "\n";
            }
            out << "vbus " << source->vbus_mv() << " " << source->contract_ma() << "\n";
        });
    };
    const BootRun run = morvik::testing::boot("morvik-updater", setup);
    const std::string source = read_file(run.board_dir / "pd-source.txt");
    const std::string& log = run.serial;
    const size_t identified = log.find("ret: 1 pn: 3 rev: 1");
    const size_t charging = log.find("Initializing USB PD");
    const size_t nine_volts = log.find("USB PD Mode: 9.000V 3.000A");
    // These must come before the order checks: a text that was not found has the largest possible
    // position and would pass as the later one.
    ASSERT_NE(identified, std::string::npos) << log;
    ASSERT_NE(charging, std::string::npos) << log;
    ASSERT_NE(nine_volts, std::string::npos) << log << source;
    EXPECT_LT(identified, charging);
    EXPECT_LT(charging, nine_volts);
    EXPECT_NE(log.find("[4] PPS 3.300-11.000V 3.000A"), std::string::npos) << log;
    // The vbus line is written straight after the history, so this match also proves that the 9 V
    // contract was the source's last event and still held when the boot ended.
    EXPECT_NE(source.find("contract 9000 mV 3000 mA\nvbus 9000 3000\n"), std::string::npos)
        << source;
}

} // namespace
