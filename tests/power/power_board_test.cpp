// The power service on the board: one boot of the test image (storage, power and a runner
// thread) per case, on a card made by morvik-card, with the charger part set up as each case
// needs; the runner's reports, the service's log lines, the charger's registers and how the
// boot ended.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "applications/services/power/power.h"
#include "boot_harness.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "power_scenarios.h"
#include "sim/board.h"
#include "sim/models/gpio.h"
#include "sim/parts/bq25798.h"
#include "sim/parts/sd_card.h"
#include "sim/parts/usb_source.h"

namespace {

using Lines = std::vector<std::string>;
using sim::parts::Bq25798;
using sim::parts::Bq25798Options;

int run(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return -1;
    }
    char chunk[4096];
    std::string text;
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        text.append(chunk, n);
    }
    const int status = pclose(pipe);
    if (out) {
        *out = text;
    }
    return status;
}

std::string card_of(const std::filesystem::path& dir) {
    return (dir / sim::parts::kCardImageFile).string();
}

// A board folder with a card, and on its backup volume the calibration file `cal` (none when
// empty).
std::filesystem::path board_with_card(const std::vector<uint8_t>& cal = {}) {
    auto dir = morvik::testing::fresh_board_dir();
    std::string out;
    EXPECT_EQ(run(std::string(MORVIK_CARD) + " create " + card_of(dir) + " 300M", &out), 0) << out;
    if (!cal.empty()) {
        const auto local = dir / "factory.bat_cal";
        std::ofstream(local, std::ios::binary)
            .write(reinterpret_cast<const char*>(cal.data()), std::streamsize(cal.size()));
        EXPECT_EQ(run(std::string(MORVIK_CARD) + " mkdir -p " + card_of(dir) +
                          ":/bkp/recovery/resources/power",
                      &out),
                  0)
            << out;
        EXPECT_EQ(run(std::string(MORVIK_CARD) + " put " + local.string() + " " + card_of(dir) +
                          ":/bkp/recovery/resources/power/factory.bat_cal",
                      &out),
                  0)
            << out;
    }
    return dir;
}

struct Boot {
    morvik::testing::BootRun run;
    Lines reports;         // under "Test"
    Lines power_lines;     // "L message" under "Power", "PowerSoc" and "bq25798", in order
    std::string registers; // the charger's 0x01..0x0F and 0x11 at the end, as hex
    sim::BootEnd end() const { return run.end(); }
};

struct PowerSetup {
    PowerScenario scenario = PowerScenario::Info;
    uint8_t parameter = 0;
    Bq25798Options charger;
    sim::parts::UsbSource usb;       // none
    std::filesystem::path board_dir; // empty: a fresh one with a card
    double seconds = 5;
    // More set-up of the running board (events on its clock).
    std::function<void(sim::Board&)> configure;
};

Bq25798Options cell(double charge) {
    Bq25798Options o;
    o.battery.charge = charge;
    return o;
}

constexpr sim::parts::UsbSource kTypeC3A = {.kind = sim::parts::UsbSource::Kind::TypeC,
                                            .level = sim::parts::TypeCCurrent::A3_0};

Boot boot(const PowerSetup& s) {
    morvik::testing::BootSetup setup;
    setup.board_dir = s.board_dir.empty() ? board_with_card() : s.board_dir;
    setup.time_limit_s = s.seconds;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(s.scenario), s.parameter});
    const auto registers_file = setup.board_dir / "charger.txt";
    std::filesystem::remove(registers_file);
    setup.values.of<Bq25798Options>() = s.charger;
    setup.values.of<sim::parts::UsbSource>() = s.usb;
    setup.configure = [&s, registers_file](sim::Board& board) {
        Bq25798& charger = *sim::chip(board).charger;
        if (s.configure) {
            s.configure(board);
        }
        board.on_boot_end([&charger, registers_file] {
            std::ofstream out(registers_file);
            char text[8];
            for (uint8_t reg : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0F, 0x11}) {
                snprintf(text, sizeof text, "%02X", charger.reg(reg));
                out << text;
            }
        });
    };
    Boot b{morvik::testing::boot("power_scenarios", setup), {}, {}, {}};
    std::ifstream(registers_file) >> b.registers;
    for (const auto& entry : morvik::testing::parse_log(b.run.serial)) {
        if (entry.tag == "Test") {
            b.reports.push_back(entry.message);
        } else if (entry.tag == "Power" || entry.tag == "PowerSoc" || entry.tag == "bq25798") {
            b.power_lines.push_back(entry.level + (" " + entry.message));
        }
    }
    return b;
}

bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A calibration file: `curves` curves of `points` points, each rising from `from_mv` by
// `step_mv` per point, in the file's layout (points 0, 1, n-2 and n-1 absolute, the others as
// differences).
std::vector<uint8_t> cal_file(uint16_t points, uint16_t curves, uint16_t range_ma,
                              uint16_t tolerance, int from_mv, int step_mv) {
    std::vector<uint8_t> f = {'k', 'v', 'x', 'b', 'c', 'a', 'l', 0};
    auto put16 = [&f](int value) {
        f.push_back(uint8_t(value));
        f.push_back(uint8_t(value >> 8));
    };
    put16(tolerance);
    put16(range_ma);
    put16(points);
    put16(curves);
    for (int c = 0; c < curves; c++) {
        put16(from_mv);
        put16(from_mv + step_mv);
        for (int i = 2; i + 2 < points; i++) {
            f.push_back(uint8_t(int8_t(step_mv)));
        }
        put16(from_mv + (points - 2) * step_mv);
        put16(from_mv + (points - 1) * step_mv);
    }
    return f;
}

const std::string kCalPath = "/bkp/recovery/resources/power/factory.bat_cal";

Lines start_up_lines(bool charger_ready = true) {
    Lines lines = {"I Configuring interrupt source", "I Initializing charger",
                   "I ret: 1 pn: 3 rev: 1",          "I Charger is ready",
                   "I Battery is present",           "I Running event loop"};
    if (!charger_ready) {
        lines[2] = "I ret: 1 pn: 4 rev: 1";
        lines[3] = "E Charger is absent";
    }
    return lines;
}

// The first lines of the service's log, as many as `expected` has.
Lines first(const Lines& lines, size_t count) {
    return Lines(lines.begin(), lines.begin() + long(std::min(count, lines.size())));
}

TEST(PowerBoard, StartUpIdentifiesAndConfiguresTheChargerAndSetsItsLimits) {
    const Boot b = boot({});
    EXPECT_EQ(first(b.power_lines, 7), [] {
        Lines l = start_up_lines();
        l.push_back("E Failed to open file: " + kCalPath);
        return l;
    }()) << b.run.serial;
    // VREG 4200 mV (420), ICHG 1500 mA (150), IINDPM 500 mA (50), charging enabled, the
    // ship-FET field idle.
    EXPECT_EQ(b.registers.substr(0, 8), "01A40096") << b.registers;
    EXPECT_EQ(b.registers.substr(10, 4), "0032") << b.registers;
    EXPECT_EQ(b.registers.substr(16, 2), "00") << b.registers;
    EXPECT_TRUE(std::stoul(b.registers.substr(14, 2), nullptr, 16) & 0x20) << b.registers;
    // A cell at half charge, at rest but for the board's load, on the built-in table.
    EXPECT_EQ(b.reports,
              (Lines{"charge 50 charging 0 full 0 enabled 1 usb 0 battery 1",
                     "vbat 3737 ibat -150 vbus 0 ibus 0", "ilim usb 500 battery 1500 level 100",
                     "status 00 00 01 fault 00 00", "scenario 0 done"}))
        << b.run.serial;
}

TEST(PowerBoard, AUsbSourceChargesTheCellAndStartsTheUsbPdSinkOnce) {
    PowerSetup s;
    s.usb = kTypeC3A;
    const Boot b = boot(s);
    ASSERT_EQ(b.reports.size(), 5u) << b.run.serial;
    EXPECT_EQ(b.reports[0], "charge 50 charging 1 full 0 enabled 1 usb 1 battery 1");
    // The USB-PD sink reads the source's 3 A advertisement on CC and the service lifts the
    // input limit to it: the charge current reaches ICHG (1500 mA).
    EXPECT_TRUE(has(b.power_lines, "I USB PD Mode: 5.000V 3.000A")) << b.run.serial;
    int vbat = 0, ibat = 0, vbus = 0, ibus = 0;
    ASSERT_EQ(
        sscanf(b.reports[1].c_str(), "vbat %d ibat %d vbus %d ibus %d", &vbat, &ibat, &vbus, &ibus),
        4);
    EXPECT_GT(ibat, 300);
    EXPECT_LE(ibat, 1500);
    EXPECT_EQ(vbus, 5000);
    EXPECT_LE(ibus, 3000);
    // Charging in its fast phase (3 in bits 7..5 of 0x1C).
    EXPECT_EQ(b.reports[3].substr(0, 15), "status 09 76 01") << b.reports[3];
    EXPECT_EQ(std::count(b.power_lines.begin(), b.power_lines.end(), "I Initializing USB PD"), 1)
        << b.run.serial;
}

TEST(PowerBoard, AnAbsentCellIsReportedAndTheServiceRunsOn) {
    PowerSetup s;
    s.usb = kTypeC3A;
    s.charger.battery.present = false;
    const Boot b = boot(s);
    EXPECT_TRUE(has(b.power_lines, "I Battery is not present")) << b.run.serial;
    EXPECT_FALSE(has(b.power_lines, "I Battery is present")) << b.run.serial;
    ASSERT_FALSE(b.reports.empty()) << b.run.serial;
    EXPECT_EQ(b.reports[0].substr(b.reports[0].size() - 9), "battery 0") << b.reports[0];
    EXPECT_TRUE(has(b.reports, "scenario 0 done"));
}

// A charger of another part number is not configured, but the service runs on it.
TEST(PowerBoard, AnotherPartNumberIsRefusedAndLeftUnconfigured) {
    PowerSetup s;
    s.charger.part_information = 0x21;
    const Boot b = boot(s);
    EXPECT_EQ(first(b.power_lines, 6), start_up_lines(false)) << b.run.serial;
    // The watchdog keeps its default (0x10 is not written), the limits are still set.
    EXPECT_EQ(b.registers.substr(0, 8), "01A40096") << b.registers;
    EXPECT_TRUE(has(b.reports, "scenario 0 done")) << b.run.serial;
}

// A charger that answers no address is absent; the tick's reads are fatal checks, so the
// first tick crashes and the device resets.
TEST(PowerBoard, AChargerThatNacksIsAbsentAndTheFirstTickCrashes) {
    PowerSetup s;
    s.charger.faults.nack = true;
    const Boot b = boot(s);
    EXPECT_EQ(first(b.power_lines, 4),
              (Lines{"I Configuring interrupt source", "I Initializing charger",
                     "I ret: 0 pn: 0 rev: 0", "E Charger is absent"}))
        << b.run.serial;
    EXPECT_NE(b.run.serial.find("mavo_check failed"), std::string::npos) << b.run.serial;
    EXPECT_EQ(b.end(), sim::BootEnd::Reset);
    EXPECT_FALSE(has(b.reports, "scenario 0 done"));
}

TEST(PowerBoard, FaultBitsReachTheServicesInformation) {
    for (const auto& [bits, text] : {std::pair{uint16_t(1u << 3), "fault 08 00"},
                                     std::pair{uint16_t(1u << 12 | 1u << 0), "fault 01 10"}}) {
        PowerSetup s;
        s.charger.faults.fault_bits = bits;
        const Boot b = boot(s);
        ASSERT_EQ(b.reports.size(), 5u) << b.run.serial;
        EXPECT_EQ(b.reports[3], std::string("status 00 00 01 ") + text);
    }
}

TEST(PowerBoard, ACalibrationFileOnTheBackupVolumeReplacesTheBuiltInTable) {
    // Three curves from 3000 mV in steps of 60 mV over 21 points: the cell's 3737 mV at
    // -150 mA (bucket 1) is point 12, 60 %.
    PowerSetup s;
    s.board_dir = board_with_card(cal_file(21, 3, 3000, 5, 3000, 60));
    const Boot b = boot(s);
    EXPECT_TRUE(
        has(b.power_lines, "I Loaded cal: -3000mA<=I<=3000mA, Istep=2000mA, %step=4%, tol=+/-5%"))
        << b.run.serial;
    ASSERT_FALSE(b.reports.empty()) << b.run.serial;
    EXPECT_EQ(b.reports[0], "charge 60 charging 0 full 0 enabled 1 usb 0 battery 1");
    EXPECT_TRUE(has(b.power_lines, "T 3737mV, -150mA => 60% (57%..63%), Ibkt=1, ΔmV=17"))
        << b.run.serial;
}

TEST(PowerBoard, AMalformedCalibrationFileIsRefusedAndTheBuiltInTableKept) {
    struct Case {
        std::vector<uint8_t> file;
        std::string line;
    };
    std::vector<uint8_t> version = cal_file(21, 3, 3000, 5, 3000, 60);
    version[7] = 1;
    std::vector<uint8_t> short_curves = cal_file(21, 3, 3000, 5, 3000, 60);
    short_curves.resize(short_curves.size() - 1);
    std::vector<uint8_t> signature = cal_file(21, 3, 3000, 5, 3000, 60);
    const std::vector<uint8_t> header12(signature.begin(), signature.begin() + 12);
    signature[0] = 'K';
    const Case cases[] = {
        {header12, "E Incomplete header: " + kCalPath},
        {signature, "E Signature mismatch: " + kCalPath},
        {version, "E Unsupported version: " + kCalPath + " declares 1, we only support 0"},
        {cal_file(3, 3, 3000, 5, 3000, 60),
         "E Too few points: " + kCalPath + " declares 3 per curve, we need at least 4"},
        {short_curves, "E Incomplete curves: " + kCalPath},
        // Counts that would ask for 4 GiB of curves: refused by the file's size.
        {[] {
             auto f = cal_file(21, 3, 3000, 5, 3000, 60);
             f[12] = f[13] = f[14] = f[15] = 0xFF;
             return f;
         }(),
         "E Incomplete curves: " + kCalPath},
    };
    for (const Case& c : cases) {
        PowerSetup s;
        s.board_dir = board_with_card(c.file);
        const Boot b = boot(s);
        EXPECT_TRUE(has(b.power_lines, c.line)) << c.line << "\n" << b.run.serial;
        ASSERT_FALSE(b.reports.empty()) << b.run.serial;
        EXPECT_EQ(b.reports[0], "charge 50 charging 0 full 0 enabled 1 usb 0 battery 1") << c.line;
    }
}

// With a limit of 80 %, a cell at 90 % stops charging; one at 60 % (ten points below the
// limit or more) charges.
TEST(PowerBoard, TheChargeLimitSwitchesChargingWithTenPointsOfHysteresis) {
    struct Case {
        double charge;
        std::string line;
        bool enabled;
    };
    for (const Case& c : {Case{0.9, "D Charge limit exceeded", false},
                          Case{0.6, "D Discharge limit exceeded", true}}) {
        PowerSetup s;
        s.scenario = PowerScenario::ChargeLimit;
        s.parameter = 80;
        s.charger = cell(c.charge);
        s.usb = kTypeC3A;
        const Boot b = boot(s);
        EXPECT_TRUE(has(b.power_lines, c.line)) << b.run.serial;
        EXPECT_TRUE(
            has(b.power_lines, std::string("D Charger enable: ") + (c.enabled ? "true" : "false")))
            << b.run.serial;
        EXPECT_EQ(bool(std::stoul(b.registers.substr(14, 2), nullptr, 16) & 0x20), c.enabled)
            << b.registers;
        ASSERT_FALSE(b.reports.empty()) << b.run.serial;
        EXPECT_NE(b.reports[0].find(std::string("enabled ") + (c.enabled ? "1" : "0")),
                  std::string::npos)
            << b.reports[0];
        EXPECT_NE(b.reports[2].find("level 80"), std::string::npos) << b.reports[2];
    }
}

// USB plugged in at 2 s and out at 5 s: the charger's interrupt tells the service at once,
// the next tick follows with the charging state.
TEST(PowerBoard, PluggingUsbInAndOutRaisesTheInterruptAndTheEvents) {
    PowerSetup s;
    s.scenario = PowerScenario::Events;
    s.seconds = 10;
    s.configure = [](sim::Board& board) {
        Bq25798& charger = *sim::chip(board).charger;
        sim::Clock& clock = board.clock();
        for (const auto& [at_s, input] : {std::pair{2, sim::parts::ChargerInput{5000, 3000}},
                                          std::pair{5, sim::parts::ChargerInput{}}}) {
            // An init-capture: clang before 16 cannot capture a structured binding.
            clock.schedule_at_ns(uint64_t(at_s) * 1'000'000'000,
                                 [&charger, &clock, plugged = input] {
                                     charger.advance(clock.nanoseconds());
                                     charger.set_input(plugged);
                                 });
        }
    };
    const Boot b = boot(s);
    Lines events;
    for (const std::string& r : b.reports) {
        if (r.rfind("event ", 0) == 0) {
            events.push_back(r.substr(0, r.find(" at ")));
        }
    }
    EXPECT_EQ(events, (Lines{"event UsbConnectionStateUpdate", "event ChargingStateUpdate",
                             "event UsbConnectionStateUpdate", "event ChargingStateUpdate"}))
        << b.run.serial;
    EXPECT_EQ(std::count(b.power_lines.begin(), b.power_lines.end(), "D \tVbus present"), 2)
        << b.run.serial;
    ASSERT_FALSE(b.reports.empty());
    EXPECT_EQ(b.reports[b.reports.size() - 5].substr(0, 32), "charge 50 charging 0 full 0 enab")
        << b.run.serial;
}

TEST(PowerBoard, AContractSetsTheInputLimitAndTheChargeCurrentFollowsItsRequest) {
    PowerSetup s;
    s.scenario = PowerScenario::Limits;
    const Boot b = boot(s);
    EXPECT_TRUE(has(b.power_lines, "I USB PD Mode: 9.000V 2.000A")) << b.run.serial;
    EXPECT_TRUE(has(b.power_lines, "I PD Capabilities: 0 (default 0.000A)")) << b.run.serial;
    // IINDPM 2000 mA (200), ICHG 1000 mA (100).
    EXPECT_EQ(b.registers.substr(4, 4), "0064") << b.registers;
    EXPECT_EQ(b.registers.substr(10, 4), "00C8") << b.registers;
    EXPECT_TRUE(has(b.reports, "ilim usb 2000 battery 1000 level 100")) << b.run.serial;
}

// A file left open for writing is synced by the storage service on the shutdown event, before
// the device resets or switches off.
TEST(PowerBoard, ShutdownAndRebootAreAnnouncedAndStorageSyncsItsFilesFirst) {
    struct Case {
        uint8_t mode;
        sim::BootEnd end;
        std::string detail;
        int exit_status;
    };
    const Case cases[] = {
        {uint8_t(PowerRebootNormalU5), sim::BootEnd::Reset, "system reset request", 3},
        {uint8_t(PowerRebootHardware), sim::BootEnd::Reset,
         "the charger power-cycled the system (BQ25798 system power reset)", 3},
        {kPowerOff, sim::BootEnd::PowerOff,
         "the charger switched the device off (BQ25798 ship mode)", 7},
    };
    for (const Case& c : cases) {
        PowerSetup s;
        s.scenario = PowerScenario::Shutdown;
        s.parameter = c.mode;
        const Boot b = boot(s);
        EXPECT_EQ(b.end(), c.end) << unsigned(c.mode) << "\n" << b.run.serial;
        EXPECT_EQ(b.run.outcome.last.detail, c.detail);
        EXPECT_EQ(sim::exit_status(b.run.outcome), c.exit_status);
        EXPECT_TRUE(has(b.reports, "open for writing 1")) << b.run.serial;
        EXPECT_FALSE(has(b.reports, "still running")) << b.run.serial;
        // The runner subscribed after the storage service, so it hears the event first; the
        // storage service's own line may be cut by the reset while the log port still sends.
        EXPECT_NE(b.run.serial.find("event Shutdown at"), std::string::npos) << b.run.serial;
        std::string out;
        const auto copy = b.run.board_dir / "synced.bin";
        ASSERT_EQ(run(std::string(MORVIK_CARD) + " get " + card_of(b.run.board_dir) + ":" +
                          kShutdownFile + " " + copy.string(),
                      &out),
                  0)
            << out;
        std::ifstream in(copy, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), kShutdownBytes) << unsigned(c.mode);
        for (uint32_t i = 0; i < kShutdownBytes; i++) {
            ASSERT_EQ(uint8_t(bytes[i]), shutdown_byte(i)) << "offset " << i;
        }
    }
}

// A reset of the co-processor alone announces nothing and leaves the device running.
TEST(PowerBoard, ACoprocessorResetIsNotAShutdown) {
    PowerSetup s;
    s.scenario = PowerScenario::Shutdown;
    s.parameter = uint8_t(PowerRebootNormal917);
    const Boot b = boot(s);
    EXPECT_EQ(b.end(), sim::BootEnd::TimeLimit) << b.run.serial;
    EXPECT_TRUE(has(b.reports, "still running")) << b.run.serial;
    EXPECT_FALSE(has(b.reports, "event Shutdown at")) << b.run.serial;
    EXPECT_EQ(b.run.serial.find("Storage shutdown done"), std::string::npos);
}

} // namespace
