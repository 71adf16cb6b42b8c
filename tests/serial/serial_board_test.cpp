// The serial ports on the board: one boot per scenario of the serial_scenarios image, checked
// by its reports, the serial log and what the port models saw on their lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "boot_harness.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "serial_scenarios.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/uart_line.h"
#include "sim/models/usart.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;

// These index the chip model's `usart` array, which counts from zero, so USART6 sits at 5.
constexpr size_t kUsart1 = 0;
constexpr size_t kUsart2 = 1;
constexpr size_t kUsart6 = 5;

// The scenario byte has to be in the board folder before the boot, because the image's runner
// reads it once and then never returns. A scenario that neither crashes nor resets leaves the
// runner sleeping, and the boot then lasts until `time_limit_s`, in device seconds.
BootSetup setup_for(SerialScenario s, double time_limit_s = 1) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = time_limit_s;
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(s)});
    return setup;
}

BootRun boot(const BootSetup& setup) {
    return morvik::testing::boot("serial_scenarios", setup);
}

std::string story(const BootRun& run) {
    return "boot ended: " + run.outcome.last.detail + "\nreport:\n" + run.semihost + "serial:\n" +
           run.serial;
}

// A file that cannot be opened gives an empty string, so a missing rate.txt shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `text` sent by the board to a port's RX line at `baud`, from `at_ns` on.
void send_at(sim::Board& board, size_t port, uint64_t at_ns, double baud, const std::string& text) {
    // The event runs during the boot, after this function has returned, so the text, rate and port
    // are captured by value. Each frame starts at the time the previous call returned, which puts
    // the characters back to back: at 115200 baud a bit is about 8.68 us and a ten-bit frame about
    // 86.8 us.
    board.clock().schedule_at_ns(at_ns, [&board, port, baud, text] {
        sim::Usart& usart = *sim::chip(board).usart[port];
        sim::UartFormat format;
        format.bit_ns = 1e9 / baud;
        uint64_t start = board.clock().nanoseconds();
        for (char c : text) {
            start = sim::put_uart_frame(usart.rx_line(), start, format, uint8_t(c));
        }
    });
}

// The model's rate of `port` when the boot ends, written into the board folder.
void keep_rate(sim::Board& board, size_t port) {
    // The test looks at results after the boot has returned, so the rate travels through a file.
    // It is rounded to a whole number to be compared as text.
    board.on_boot_end([&board, port] {
        std::ofstream(board.folder().file("rate.txt"))
            << std::lround(sim::chip(board).usart[port]->baud());
    });
}

TEST(SerialControl, AcquiringTheLogPortSilencesTheLogUntilItIsReleased) {
    BootSetup setup = setup_for(SerialScenario::LogPortAcquire);
    setup.configure = [](sim::Board& board) { keep_rate(board, kUsart6); };
    const BootRun run = boot(setup);
    EXPECT_EQ(run.line_after("acquired: "), "1") << story(run);
    EXPECT_EQ(run.line_after("second acquire: "), "null");
    std::vector<std::string> tests;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        if (entry.tag == "Test") {
            tests.push_back(entry.message);
        }
    }
    // Comparing the whole list also shows that the entry logged while the port was taken is
    // dropped, not held back and printed after the release.
    EXPECT_EQ(tests, (std::vector<std::string>{"before acquire", "after release"})) << run.serial;
    // Back on the port at its configured rate: 160 MHz / 694.
    EXPECT_EQ(read_file(run.board_dir / "rate.txt"), "230548");
}

TEST(SerialPort, TransmitWhoseLineNeverDrainsReturnsAShortCountAfterItsTimeout) {
    BootSetup setup = setup_for(SerialScenario::TxTimeout);
    // CTS is set inactive before the boot and this test does not raise it again, so the transmit
    // has to end by its timeout.
    setup.configure = [](sim::Board& board) { sim::chip(board).usart[kUsart1]->set_cts(false); };
    const BootRun run = boot(setup);
    const auto line = run.line_after("sent ");
    ASSERT_TRUE(line) << story(run);
    unsigned sent = 0, asked = 0;
    unsigned long ms = 0;
    ASSERT_EQ(sscanf(line->c_str(), "%u of %u after %lu ms", &sent, &asked, &ms), 3);
    // The eight-byte FIFO takes eight bytes; nothing leaves while CTS holds the line.
    EXPECT_EQ(sent, 8u);
    EXPECT_EQ(asked, 100u);
    // The scenario passes a timeout of 10 ms. Returning early fails here, and the upper bound
    // leaves 2 ms of slack.
    EXPECT_GE(ms, 10u);
    EXPECT_LE(ms, 12u);
}

TEST(SerialPort, BaudRegisterForEachRateReadsBackThroughGetBaudRate) {
    BootSetup setup = setup_for(SerialScenario::BaudRates);
    // After the table the scenario sets 57600 and keeps the port. 160 MHz / 57600 rounds to 2778,
    // and 160 MHz / 2778 is the 57595 expected at the end.
    setup.configure = [](sim::Board& board) { keep_rate(board, kUsart2); };
    const BootRun run = boot(setup);
    // The divider is rounded to nearest and the rate read back is cut to a whole number: 9600
    // gives 16666.7, stored as 16667, which reads back as 9599. For 12 Mbaud, BRR 21 is 0x15,
    // which stands for a divider of 0x1A = 26, and 320 MHz / 26 is 12307692.
    std::vector<std::string> rates;
    for (const auto& line : run.lines()) {
        if (line.rfind("rate ", 0) == 0) {
            rates.push_back(line);
        }
    }
    // 160 MHz kernel clock. Above 10 Mbaud by 8: BRR[2:0] holds USARTDIV[3:0] >> 1.
    EXPECT_EQ(rates, (std::vector<std::string>{
                         "rate 10: presc 11 brr 62500 over8 0 back 10",
                         "rate 9600: presc 0 brr 16667 over8 0 back 9599",
                         "rate 115200: presc 0 brr 1389 over8 0 back 115190",
                         "rate 230400: presc 0 brr 694 over8 0 back 230547",
                         "rate 921600: presc 0 brr 174 over8 0 back 919540",
                         "rate 4000000: presc 0 brr 40 over8 0 back 4000000",
                         "rate 10000000: presc 0 brr 16 over8 0 back 10000000",
                         "rate 12000000: presc 0 brr 21 over8 1 back 12307692",
                         "rate 20000000: presc 0 brr 16 over8 1 back 20000000",
                     }))
        << story(run);
    // The last rate set on a running port took effect on the line.
    EXPECT_EQ(read_file(run.board_dir / "rate.txt"), "57595");
}

// The scenario asks about both sides of each limit on a port it has acquired but not initialized.
TEST(SerialPort, RatesOutsideTenToTwentyMillionAreNotSupported) {
    const BootRun run = boot(setup_for(SerialScenario::RatesRefused));
    std::vector<std::string> lines;
    for (const auto& line : run.lines()) {
        if (line.rfind("supported ", 0) == 0) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"supported 9: 0", "supported 10: 1",
                                               "supported 20000000: 1", "supported 20000001: 0"}))
        << story(run);
}

TEST(SerialPort, BytesArriveThroughTheCallbackAndAReceiverAtAnotherRateSeesGarbage) {
    BootSetup setup = setup_for(SerialScenario::Receive);
    setup.configure = [](sim::Board& board) {
        // The runner waits 60 ms, then listens for 150 ms at 115200 and another 150 ms at 76800.
        // The two send times must stay inside those windows, so a changed delay in the image means
        // changing them too.
        send_at(board, kUsart2, 160'000'000, 115200, "hello");
        send_at(board, kUsart2, 300'000'000, 115200, "hello");
    };
    const BootRun run = boot(setup);
    // The callback ORs all its events together, so exactly 1 also means that no error bit was ever
    // set.
    EXPECT_EQ(run.line_after("at 115200: "), "5 bytes 68 65 6c 6c 6f events 1") << story(run);
    const auto slow = run.line_after("at 76800: ");
    ASSERT_TRUE(slow) << story(run);
    EXPECT_EQ(slow->find("68 65 6c 6c 6f"), std::string::npos) << *slow;
    // At 1.5 times the receiver's bit time its stop bit falls on a data bit of the next
    // frame: garbage with framing errors.
    unsigned bytes = 0;
    ASSERT_EQ(sscanf(slow->c_str(), "%u bytes", &bytes), 1);
    ASSERT_NE(slow->find("events "), std::string::npos);
    const unsigned long events = std::stoul(slow->substr(slow->find("events ") + 7));
    EXPECT_GT(bytes, 0u);
    // Five frames at 115200 last about 434 us, while one frame at 76800 takes 130 us, so there is
    // room for only about three of the slower frames.
    EXPECT_LT(bytes, 5u);
    EXPECT_NE(events & 4u, 0u) << *slow; // MavoHalSerialRxEventFrameError
}

TEST(SerialPort, AutoBaudOnA0x55FrameFindsThePeersRate) {
    BootSetup setup = setup_for(SerialScenario::AutoBaud);
    setup.configure = [](sim::Board& board) {
        // "U" is 0x55, whose bits alternate. The 10 ms before "ok" let the scenario report the
        // rate and start receiving, so that all three bytes land in one report.
        send_at(board, kUsart2, 150'000'000, 57600, "U");
        send_at(board, kUsart2, 160'000'000, 57600, "ok");
    };
    const BootRun run = boot(setup);
    const auto line = run.line_after("auto baud: ");
    ASSERT_TRUE(line) << story(run);
    unsigned found = 0;
    unsigned long rate = 0;
    ASSERT_EQ(sscanf(line->c_str(), "%u rate %lu", &found, &rate), 2);
    EXPECT_EQ(found, 1u);
    // The rate is measured from the line, so it may be off by 1 %, or 576 baud.
    EXPECT_NEAR(double(rate), 57600, 57600 * 0.01);
    // The measured character and what follows are received at the rate found.
    EXPECT_EQ(run.line_after("after: "), "3 bytes 55 6f 6b events 1");
}

TEST(SerialPort, AutoBaudFor0x7FFramesRefusesA0x55Frame) {
    BootSetup setup = setup_for(SerialScenario::AutoBaudWrongCharacter);
    setup.configure = [](sim::Board& board) { send_at(board, kUsart2, 150'000'000, 57600, "U"); };
    const BootRun run = boot(setup);
    const auto line = run.line_after("auto baud: ");
    ASSERT_TRUE(line) << story(run);
    // Just the result flag is checked; the rate printed after a failed detection is left open.
    EXPECT_EQ(line->substr(0, 1), "0") << *line;
}

TEST(SerialPort, FlowControlOnAPortWithoutItsPinsChangesNothing) {
    const BootRun run = boot(setup_for(SerialScenario::FlowControlWithoutPins));
    const auto line = run.line_after("cr3 ");
    ASSERT_TRUE(line) << story(run);
    // The text is "xxxxxxxx -> xxxxxxxx enabled n": the old CR3 starts at column 0, the new one at
    // 12 and the enable flag's text at 21.
    EXPECT_EQ(line->substr(0, 8), line->substr(12, 8)) << *line;
    EXPECT_EQ(line->substr(21), "enabled 1");
}

struct CrashCase {
    const char* name;
    SerialScenario scenario;
    const char* context; // the thread that crashes
    const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `CrashCase`; without it a failing case would be printed as raw bytes.
void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

class SerialCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(SerialCrash, EndsInTheCrashPathWithItsMessage) {
    const CrashCase& c = GetParam();
    const BootRun run = boot(setup_for(c.scenario));
    // The match runs from the thread's name to the line end, as in "[CRASH][Runner] Serial: handle
    // is NULL", so a longer message or another thread fails.
    EXPECT_NE(run.serial.find(std::string("[CRASH][") + c.context + "] " + c.message + "\r\n"),
              std::string::npos)
        << story(run);
    // A scenario that survived its misuse would report "done" and sleep until the time limit, so
    // the reset shows that the crash ended the run.
    EXPECT_EQ(run.end(), sim::BootEnd::Reset);
}

// The last argument names each test after its case, so `name` must be unique and hold only
// characters GoogleTest accepts in test names.
INSTANTIATE_TEST_SUITE_P(
    Serial, SerialCrash,
    ::testing::Values(
        CrashCase{"TxOfZeroBytes", SerialScenario::TxOfZeroBytes, "Runner", "mavo_check failed"},
        CrashCase{"NullHandle", SerialScenario::NullHandle, "Runner", "Serial: handle is NULL"},
        CrashCase{"NotInitialized", SerialScenario::NotInitialized, "Runner",
                  "Serial: handle is not initialized"},
        // The control thread checks the handle it is asked to release.
        CrashCase{"ReleaseNotAcquired", SerialScenario::ReleaseNotAcquired, "SerialControlDriver",
                  "mavo_check failed"},
        CrashCase{"BaudRate9", SerialScenario::SetBaudRate9, "Runner", "mavo_check failed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
