// The co-processor updater against the SiWx917 bootloader part on the board: each image type
// installed into its slot (the slot file equals the image, and slots survive boots), the line
// rate of each throttle, and every fault of the part reaching the updater's failure path with
// its log text, or being recovered by resends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "boot_harness.h"
#include "coprocessor_scenarios.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/uart_line.h"
#include "sim/models/usart.h"
#include "sim/parts/sd_card.h"
#include "sim/parts/siwx917.h"
#include "sim/serial_lines.h"

namespace fs = std::filesystem;

namespace {

using sim::parts::Siwx917Image;

// These tests run the updater on a simulated board and judge it by three traces: its log lines,
// the slot files in the board folder and the counts the part leaves when the boot ends. The
// fixture first puts two generated images on an SD card image. Its boot method then stores the
// run's parameters in backup memory, starts the board with the chosen part options and turns the
// serial log into attempts and updater messages. Boots within a test share one folder, so slot
// files carry over from one to the next unless a test removes them.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Replaces a file that already exists. Binary mode keeps bytes such as 0x0A as they are on every
// host.
void spit(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

// Returns 0 when the command succeeds. Its output is thrown away, so a failing assertion shows the
// status alone.
int sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Random bytes, with every byte value (the prefixed ones among them) in a row at the start.
std::string image(size_t size, uint32_t seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes on each run.
    // The two images use different seeds, which makes one stored in place of the other show up.
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        c = char(random());
    }
    // The second bound keeps an image shorter than 256 bytes from being overrun.
    for (size_t i = 0; i < 256 && i < size; ++i) {
        data[i] = char(i);
    }
    return data;
}

// What one "attempt" line of the image's log reported. In the tests below status 0 is success, 1 a
// file that could not be opened and 2 a failed update; -1 means that no line has filled it in.
struct Attempt {
    int status = -1;
    unsigned long ms = 0, uploads = 0, last = 0, installs = 0, max_install = 0;
    int rising = 0;
};

// Everything a test looks at after a boot. The flags and strings stay false or empty when the
// board stopped before it logged or wrote them.
struct Boot {
    morvik::testing::BootRun run;
    std::vector<Attempt> attempts;
    std::vector<std::string> updater; // the "SlUpdater" lines, in order
    bool heap_kept = false;
    bool done = false;
    std::string counts; // the part's counts at the end of the boot
    std::string mode;   // the part's mode at the end of the boot

    // Compares the whole message, so "Leader sent: U" is not found in "New Leader sent: U".
    bool logged(const std::string& line) const {
        return std::find(updater.begin(), updater.end(), line) != updater.end();
    }
    size_t count(const std::string& line) const {
        return size_t(std::count(updater.begin(), updater.end(), line));
    }
    // Streamed into failing assertions, to show why the boot ended along with both logs.
    std::string story() const {
        return "boot ended: " + run.outcome.last.detail + "\nboard:\n" + run.board_log +
               "serial:\n" + run.serial;
    }
};

// GoogleTest builds a new fixture for each test, so every test starts with a fresh folder and no
// slot files.
class CoprocessorUpdate : public ::testing::Test {
  protected:
    fs::path dir = morvik::testing::fresh_board_dir();
    // Neither size is a multiple of 1024 (40963 and 24676 bytes), so the end of the file does not
    // fall on a round block.
    std::string stack = image(40 * 1024 + 3, 1);
    std::string firmware = image(24 * 1024 + 100, 2);

    // The order matters: the card has to exist before the directory, and the directory before the
    // files. A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override {
        const std::string card = (dir / sim::parts::kCardImageFile).string();
        const std::string tool = MORVIK_CARD;
        ASSERT_EQ(sh(tool + " create " + card + " 300M"), 0);
        ASSERT_EQ(sh(tool + " mkdir -p " + card + ":/ext/update"), 0);
        spit(dir / "nwp.rps", stack);
        spit(dir / "fw.rps", firmware);
        ASSERT_EQ(sh(tool + " put " + (dir / "nwp.rps").string() + " " + card + ":" +
                     COPROCESSOR_STACK_PATH),
                  0);
        ASSERT_EQ(sh(tool + " put " + (dir / "fw.rps").string() + " " + card + ":" +
                     COPROCESSOR_FIRMWARE_PATH),
                  0);
    }

    // A missing file gives a marker text instead of an error, so a test can compare against it and
    // tell "no slot" from "wrong contents".
    std::string slot(Siwx917Image image, char number) const {
        const fs::path path = dir / sim::parts::siwx917_slot_file(image, number);
        return fs::exists(path) ? slurp(path) : "(no slot file)";
    }

    // Runs the board once in the fixture's folder and gathers the results. Extra serial lines and
    // an extra setup step are optional; the time limit is in seconds.
    Boot boot(const CoprocessorRun& parameters, const sim::parts::Siwx917Options& options = {},
              double seconds = 30, std::map<std::string, sim::SerialEndpoint> lines = {},
              const std::function<void(sim::Board&)>& also = {}) {
        morvik::testing::BootSetup setup;
        setup.board_dir = dir;
        setup.time_limit_s = seconds;
        setup.values.of<sim::parts::Siwx917Options>() = options;
        setup.serial_lines = std::move(lines);
        // Captures the function by copy, so the setup step does not depend on how long the
        // caller's argument lives.
        setup.configure = [also](sim::Board& board) {
            if (also) {
                also(board);
            }
            board.on_boot_end([&board] {
                // The hook is registered on boards without the part too; those have no counts to
                // write.
                if (!sim::chip(board).coprocessor) {
                    return;
                }
                const sim::parts::Siwx917& part = *sim::chip(board).coprocessor;
                // Two lines: packets, NAKs and installs, then the mode. The reader further down
                // takes them in the same order.
                std::ofstream(board.folder().file("coprocessor.txt"))
                    << part.counts().data_packets << " " << part.counts().naks << " "
                    << part.counts().installs << "\n"
                    << (part.mode() == sim::parts::Siwx917::Mode::Firmware ? "firmware"
                                                                           : "not firmware");
            });
        };
        const auto& p = parameters;
        // Written before the boot, because the image picks its parameters up from there. They are
        // stored by position, so the order here has to agree with the image's.
        morvik::testing::write_nvm(
            dir, {},
            {p.stack_image, p.first_throttle, p.attempts, p.install_timeout, p.missing_file});
        Boot b;
        b.run = morvik::testing::boot("coprocessor_scenarios", setup);
        for (const auto& entry : morvik::testing::parse_log(b.run.serial)) {
            if (entry.tag == "SlUpdater") {
                b.updater.push_back(entry.message);
            } else if (entry.tag == "Test") {
                Attempt a;
                unsigned long n = 0;
                // All eight numbers have to be converted for the line to count, so a cut-off line
                // adds no attempt. The attempt's own number is read and dropped; the position in
                // the vector stands for it.
                if (sscanf(entry.message.c_str(),
                           "attempt %lu status %d ms %lu uploads %lu last %lu rising %d installs "
                           "%lu max %lu",
                           &n, &a.status, &a.ms, &a.uploads, &a.last, &a.rising, &a.installs,
                           &a.max_install) == 8) {
                    b.attempts.push_back(a);
                } else if (entry.message.rfind("heap kept ", 0) == 0) {
                    b.heap_kept = entry.message == "heap kept 1";
                } else if (entry.message == "done") {
                    b.done = true;
                }
            }
        }
        // Read after the boot has returned, when the end-of-boot hook has written the file.
        std::ifstream counts(dir / "coprocessor.txt");
        std::getline(counts, b.counts);
        std::getline(counts, b.mode);
        return b;
    }
};

// In order: stack image or not, first throttle, attempts, install time-out in seconds, missing
// file or not. Tests copy one of these and change single fields.
constexpr CoprocessorRun kStack = {1, 0, 1, 30, 0};
constexpr CoprocessorRun kFirmware = {0, 0, 1, 15, 0};

TEST_F(CoprocessorUpdate, EachImageGoesIntoItsSlotAndTheSlotsSurviveTheNextBoot) {
    const Boot first = boot(kStack);
    ASSERT_EQ(first.attempts.size(), 1u) << first.story();
    EXPECT_EQ(first.attempts[0].status, 0) << first.story();
    EXPECT_TRUE(slot(Siwx917Image::Wireless, '0') == stack);
    // The whole dialogue, in the updater's words.
    const std::vector<std::string> road = {
        "Starting",
        "Leader sent: U",
        "UART Baud Rate change request sent: b",
        "UART Baud Rate speed request sent: 4",
        "Reference baud set 919540",
        "New Leader sent: U",
        "BL baud rate set to 921600",
        "Image type set to: B",
        "Image slot set to: 0",
        "Kermit init",
        "Kermit upload complete",
        "Setting install timeout to 30 seconds",
        "Install success",
        "Stopping event loop, state: 10",
        "Stopped",
    };
    // Each search starts at the previous match, so the lines have to appear in this order but
    // others may lie between them. The match itself is searched again, which is harmless as no
    // line in the list occurs twice.
    auto at = first.updater.begin();
    for (const std::string& line : road) {
        at = std::find(at, first.updater.end(), line);
        ASSERT_NE(at, first.updater.end()) << "missing or out of order: " << line << "\n"
                                           << first.story();
    }
    // The rate the port measured on the bootloader's 'U' is within 1 % of 921600.
    const auto measured = std::find_if(first.updater.begin(), first.updater.end(), [](auto& l) {
        return l.rfind("Baud rate auto set ", 0) == 0;
    });
    ASSERT_NE(measured, first.updater.end()) << first.story();
    // 19 is the length of "Baud rate auto set ", so the conversion starts at the number.
    EXPECT_NEAR(std::stod(measured->substr(19)), 921600, 9216);
    // Upload progress rises to the end of the file; the install wait reports its share of
    // the 30 s time-out (4 s install, the first 3 s before the time-out is set).
    EXPECT_GT(first.attempts[0].uploads, 5u);
    EXPECT_EQ(first.attempts[0].rising, 1);
    // The last upload report is expected to be 99, not 100.
    EXPECT_EQ(first.attempts[0].last, 99u);
    EXPECT_GT(first.attempts[0].installs, 5u);
    // About 1 s of the install falls under the time-out: 1 / 30 is 3.3 %, and the bounds of 2 and
    // 5 leave room for timing.
    EXPECT_GE(first.attempts[0].max_install, 2u);
    EXPECT_LE(first.attempts[0].max_install, 5u);
    EXPECT_TRUE(first.heap_kept);
    EXPECT_EQ(first.mode, "firmware") << "the co-processor was not reset to normal operation";

    // Same folder, but the other image and slot, so the stack can still be there only if its file
    // was kept.
    const Boot second = boot(kFirmware);
    ASSERT_EQ(second.attempts.size(), 1u) << second.story();
    EXPECT_EQ(second.attempts[0].status, 0) << second.story();
    EXPECT_TRUE(second.logged("Image type set to: 4"));
    EXPECT_TRUE(second.logged("Image slot set to: 1"));
    EXPECT_TRUE(slot(Siwx917Image::M4, '1') == firmware);
    EXPECT_TRUE(slot(Siwx917Image::Wireless, '0') == stack) << "the first boot's slot is gone";
}

TEST_F(CoprocessorUpdate, EachThrottleAsksForItsRateAndTheTransferRunsAtIt) {
    struct Case {
        uint8_t throttle;
        const char* key;
        const char* rate;
    };
    // Throttle 0, the 921600 rate, is covered by the test above.
    for (const Case& c : {Case{1, "3", "460800"}, Case{3, "5", "115200"}}) {
        SCOPED_TRACE(c.rate);
        // Without this, the file from the previous round would satisfy the slot check even if
        // nothing was installed.
        fs::remove(dir / sim::parts::siwx917_slot_file(Siwx917Image::M4, '1'));
        CoprocessorRun run = kFirmware;
        run.first_throttle = c.throttle;
        const Boot b = boot(run, {.install_ms = 500});
        ASSERT_EQ(b.attempts.size(), 1u) << b.story();
        EXPECT_EQ(b.attempts[0].status, 0) << b.story();
        EXPECT_TRUE(b.logged(std::string("UART Baud Rate speed request sent: ") + c.key));
        EXPECT_TRUE(b.logged(std::string("BL baud rate set to ") + c.rate)) << b.story();
        EXPECT_TRUE(slot(Siwx917Image::M4, '1') == firmware);
        // An install shorter than the idle time-out never sets the install time-out.
        EXPECT_FALSE(b.logged("Setting install timeout to 15 seconds"));
    }
}

TEST_F(CoprocessorUpdate, ASilentBootloaderFailsEachAttemptAfterThreeSeconds) {
    CoprocessorRun run = kStack;
    // Three attempts are allowed and none succeeds, so all three have to be reported.
    run.attempts = 3;
    const Boot b = boot(run, {.silent = true});
    ASSERT_EQ(b.attempts.size(), 3u) << b.story();
    for (const Attempt& a : b.attempts) {
        EXPECT_EQ(a.status, 2);
        // The co-processor's reset and boot wait come before the 3 s idle time-out.
        EXPECT_GE(a.ms, 3000u);
        EXPECT_LE(a.ms, 3400u);
    }
    EXPECT_EQ(b.count("Watchdog expired"), 3u) << b.story();
    // State 0 means the updater stopped where it began, since no banner arrived to move it on.
    EXPECT_EQ(b.count("Stopping event loop, state: 0"), 3u);
    EXPECT_FALSE(b.logged("Leader sent: U"));
    // The part has to be back in normal operation after a failed update as well.
    EXPECT_EQ(b.mode, "firmware");
    EXPECT_TRUE(b.heap_kept);
}

TEST_F(CoprocessorUpdate, ARateTheBootloaderCannotHoldFailsAndTheNextAttemptsRateWorks) {
    CoprocessorRun run = kFirmware;
    run.attempts = 3;
    // The first attempt asks for 921600, above the part's limit, and runs into the time-out; the
    // second asks for 460800 and works. Success ends the run, so the third attempt is not used.
    // The longer limit leaves time for the lost attempt.
    const Boot b = boot(run, {.max_baud = 460800, .install_ms = 500}, 40);
    ASSERT_EQ(b.attempts.size(), 2u) << b.story();
    EXPECT_EQ(b.attempts[0].status, 2);
    EXPECT_EQ(b.attempts[1].status, 0) << b.story();
    EXPECT_TRUE(b.logged("Baud rate auto set failed"));
    EXPECT_TRUE(b.logged("Watchdog expired"));
    EXPECT_TRUE(b.logged("UART Baud Rate speed request sent: 3"));
    EXPECT_TRUE(b.logged("BL baud rate set to 460800"));
    EXPECT_FALSE(b.logged("BL baud rate set to 921600"));
    EXPECT_TRUE(slot(Siwx917Image::M4, '1') == firmware);
}

TEST_F(CoprocessorUpdate, AFailedInstallFailsTheRunAndLeavesTheSlotAsItWas) {
    // Known contents are placed before the boot, so a slot left alone can be told from one erased
    // or half written.
    spit(dir / sim::parts::siwx917_slot_file(Siwx917Image::Wireless, '0'), "old image");
    const Boot b = boot(kStack, {.install_fails = true, .install_ms = 500});
    ASSERT_EQ(b.attempts.size(), 1u) << b.story();
    EXPECT_EQ(b.attempts[0].status, 2);
    EXPECT_TRUE(b.logged("Kermit upload complete"));
    EXPECT_TRUE(b.logged("Install failed"));
    // State 11 is where a failed install ends; the successful run ends in state 10.
    EXPECT_TRUE(b.logged("Stopping event loop, state: 11"));
    EXPECT_EQ(slot(Siwx917Image::Wireless, '0'), "old image");
    EXPECT_EQ(b.mode, "firmware");
}

TEST_F(CoprocessorUpdate, AnInstallLongerThanItsTimeOutFailsAfterTheTimeOut) {
    CoprocessorRun run = kFirmware;
    run.install_timeout = 2;
    // About 3 s pass before the time-out is set and 2 s until it expires, so the updater gives up
    // near 5 s, well before the install would finish at 8 s.
    const Boot b = boot(run, {.install_ms = 8000});
    ASSERT_EQ(b.attempts.size(), 1u) << b.story();
    EXPECT_EQ(b.attempts[0].status, 2);
    EXPECT_TRUE(b.logged("Setting install timeout to 2 seconds"));
    EXPECT_TRUE(b.logged("Watchdog expired"));
    // Still waiting for the install in state 9, neither the success nor the failure state.
    EXPECT_TRUE(b.logged("Stopping event loop, state: 9"));
    // The install reports climb to the end of the 2 s time-out.
    EXPECT_GE(b.attempts[0].max_install, 90u);
    EXPECT_EQ(slot(Siwx917Image::M4, '1'), "(no slot file)");
}

TEST_F(CoprocessorUpdate, NaksAndCorruptedPacketsAreRecoveredByResends) {
    struct Case {
        const char* name;
        sim::parts::Siwx917Options options;
    };
    // Each case has one kind of fault, so a failure points at one way of recovery. The short
    // install keeps the boots quick.
    for (const Case& c : {Case{"nak", {.nak_every = 3, .install_ms = 500}},
                          Case{"corrupt", {.corrupt_every = 2, .install_ms = 500}}}) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / sim::parts::siwx917_slot_file(Siwx917Image::Wireless, '0'));
        const Boot b = boot(kStack, c.options);
        ASSERT_EQ(b.attempts.size(), 1u) << b.story();
        EXPECT_EQ(b.attempts[0].status, 0) << b.story();
        EXPECT_TRUE(slot(Siwx917Image::Wireless, '0') == stack);
        unsigned packets = 0, naks = 0, installs = 0;
        ASSERT_EQ(sscanf(b.counts.c_str(), "%u %u %u", &packets, &naks, &installs), 3);
        // With 30 packets and every third refused, at least 30 / 3 - 1 = 9 NAKs are expected; the
        // 1 allows for rounding. Corrupting every second packet easily meets the same bound.
        EXPECT_GE(naks, packets / 3 - 1) << b.counts;
        // Resent packets must not lead to a second install.
        EXPECT_EQ(installs, 1u);
        EXPECT_NE(b.run.serial.find("NAK received, retransmitting last packet"), std::string::npos);
    }
}

TEST_F(CoprocessorUpdate, TextArrivingInPiecesIsMatchedOnceItIsComplete) {
    // No co-processor: the board itself puts the banner on USART2's RX, in two pieces a second
    // apart, and then stays silent.
    sim::SerialEndpoint nowhere;
    ASSERT_EQ(sim::parse_serial_endpoint("file:/dev/null", nowhere), std::nullopt);
    // Giving USART2 another endpoint leaves the line free for the test to drive.
    const Boot b = boot(kStack, {}, 30, {{"usart2", nowhere}}, [](sim::Board& board) {
        auto send_at = [&board](uint64_t ms, const std::string& text) {
            // The text is captured by copy because the event runs later, after send_at has
            // returned.
            board.clock().schedule_at_ns(ms * 1'000'000, [&board, text] {
                sim::UartFormat format;
                // The length of one bit in nanoseconds at 115200 baud, about 8680.6.
                format.bit_ns = 1e9 / 115200;
                // The array counts from 0, so index 1 is USART2.
                sim::Signal& line = sim::chip(board).usart[1]->rx_line();
                uint64_t start = board.clock().nanoseconds();
                for (char c : text) {
                    // Each call returns the time at which the next frame may start, which puts the
                    // characters back to back.
                    start = sim::put_uart_frame(line, start, format, uint8_t(c));
                }
            });
        };
        send_at(600, "\r\nEnter");
        // The gap of 1 s is shorter than the 3 s idle time-out, so the updater is still waiting
        // when the rest arrives.
        send_at(1600, " 'U' to open the menu\r\n");
    });
    ASSERT_EQ(b.attempts.size(), 1u) << b.story();
    EXPECT_EQ(b.attempts[0].status, 2);
    // Exactly one answer: the first piece must not trigger it, nor the completed text trigger it
    // twice.
    EXPECT_EQ(b.count("Leader sent: U"), 1u) << b.story();
    const auto entries = morvik::testing::parse_log(b.run.serial);
    const auto leader = std::find_if(entries.begin(), entries.end(),
                                     [](auto& e) { return e.message == "Leader sent: U"; });
    ASSERT_NE(leader, entries.end());
    // The log's ticks run a few ms behind device time; the first piece came at 600 ms.
    EXPECT_GT(leader->tick, 1500u) << "matched before the text was complete";
    // Then nothing more: the idle time-out ends the run in Boot.
    EXPECT_TRUE(b.logged("Watchdog expired"));
    EXPECT_TRUE(b.logged("Stopping event loop, state: 1"));
}

TEST_F(CoprocessorUpdate, AMissingFileIsReportedWithoutTouchingTheCoprocessor) {
    CoprocessorRun run = kStack;
    run.missing_file = 1;
    // Three attempts are allowed but one is expected, because a file that cannot be opened is not
    // tried again.
    run.attempts = 3;
    const Boot b = boot(run);
    ASSERT_EQ(b.attempts.size(), 1u) << b.story();
    // Status 1 sets this apart from the failures in the dialogue with the part, which give 2.
    EXPECT_EQ(b.attempts[0].status, 1);
    EXPECT_TRUE(b.logged("Failed to open firmware file"));
    EXPECT_FALSE(b.logged("Leader sent: U"));
    EXPECT_TRUE(b.heap_kept);
}

} // namespace
