// morvik-sim as a person runs it: options, refusals with exit status 2, and how a run ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "boot_harness.h"
#include "sim/board.h"

namespace {

// The status stays -1 unless the process exited by itself.
struct Result {
    int status = -1;
    std::string output; // standard output and standard error together
};

// Runs the simulator through the shell, which splits the arguments at spaces and merges standard
// error into the same pipe. It blocks until the program closes its output, so a test's run needs
// something that ends it, such as --time or --boots.
Result run_sim(const std::string& arguments) {
    const std::string command = std::string(MORVIK_BIN_DIR) + "/morvik-sim " + arguments + " 2>&1";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> buffer;
    // Drains the pipe before pclose, so the program is not stuck on a full pipe while the test
    // waits for it. Only the n bytes read are appended, since the buffer has no terminator.
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) {
        result.output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    // WEXITSTATUS is meaningful only after a normal exit. Death by a signal becomes -1, which no
    // test expects, so a crash cannot pass for a refusal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The scenario image, which tests pass with --image; tests that leave the option out run the
// simulator's default image instead.
std::string image() {
    return morvik::testing::image_path("core_scenarios").string();
}

// One refused command line. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores. DIR in the arguments stands for the test's fresh board
// folder, and says is a piece of the expected message.
struct Refusal {
    std::string name;
    std::string arguments;
    std::string says;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithStatusTwoAndAReason) {
    const auto dir = morvik::testing::fresh_board_dir();
    std::string arguments = GetParam().arguments;
    // Repeats until no DIR is left, because a case may name the folder more than once, as
    // MissingCardImage does.
    for (size_t at; (at = arguments.find("DIR")) != std::string::npos;) {
        arguments.replace(at, 3, dir.string());
    }
    const Result result = run_sim("--image " + image() + " " + arguments);
    EXPECT_EQ(result.status, 2) << result.output;
    // Several refusals share status 2, so the message is what proves that the intended check
    // refused the command.
    EXPECT_NE(result.output.find(GetParam().says), std::string::npos) << result.output;
}

// The last argument names each test after its Refusal instead of its index. Each case is valid
// apart from the one fault it names, so a case added here should keep to a single fault as well.
INSTANTIATE_TEST_SUITE_P(
    Cli, Refused,
    ::testing::Values(Refusal{"UnknownOption", "--board DIR --frobnicate",
                              "unknown option '--frobnicate'"},
                      Refusal{"NoBoard", "", "--board DIR is required"},
                      Refusal{"MissingBoard", "--board DIR/missing", "does not exist"},
                      Refusal{"TimeWithoutValue", "--board DIR --time", "--time needs a value"},
                      Refusal{"TimeInWords", "--board DIR --time soon", "positive duration"},
                      Refusal{"NegativeTime", "--board DIR --time -3", "positive duration"},
                      Refusal{"ZeroBoots", "--board DIR --boots 0", "whole number"},
                      Refusal{"BoardIsAFile", "--board /proc/version", "is not a folder"},
                      Refusal{"FlashSizeTooLarge", "--board DIR --flash-size-word 0x10000",
                              "--flash-size-word takes a number up to 65535"},
                      Refusal{"FaultCountInWords", "--board DIR --flash-error-at third",
                              "--flash-error-at takes a number"},
                      Refusal{"UnknownCardType", "--board DIR --card-type sdxc",
                              "--card-type takes none, sdv1, sdv2, sdhc"},
                      Refusal{"MissingCardImage", "--board DIR --card-image DIR/none.img",
                              "none.img: No such file or directory"},
                      Refusal{"CardFaultInWords", "--board DIR --card-timeout-at soon",
                              "--card-timeout-at takes a whole number"},
                      Refusal{"UnknownUsbSource", "--board DIR --usb-input typec:2A",
                              "--usb-input takes none, typec, typec:500mA, typec:1.5A, "
                              "typec:3A or pd:SUPPLIES, not 'typec:2A'"},
                      Refusal{"PdChargerWithout5V", "--board DIR --usb-input pd:9V3A",
                              "--usb-input takes pd:SUPPLIES: the first supply is the fixed 5 V "
                              "one"},
                      Refusal{"BatteryChargeAbove100", "--board DIR --battery-charge 101",
                              "--battery-charge takes a percentage from 0 to 100"},
                      Refusal{"PowerCutAtTheZerothWrite", "--board DIR --power-cut flash:0",
                              "--power-cut takes flash:N, card:N (N from 1) or a device time "
                              "such as 1.5s or 200ms, not 'flash:0'"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Cli, ACardImageTooLargeForItsTypeIsRefused) {
    const auto dir = morvik::testing::fresh_board_dir();
    const auto card = dir / "card.img";
    { std::ofstream create(card); }
    // resize_file needs an existing file, which is why the stream above creates one and closes it
    // at the end of its block. 4ull << 30 is 4 GiB, twice what the card type allows; the ull
    // suffix keeps the shift from overflowing an int.
    std::filesystem::resize_file(card, 4ull << 30);
    const Result result =
        run_sim("--image " + image() + " --board " + dir.string() + " --card-type sdv2");
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_NE(result.output.find("too large for a sdv2 card, which holds at most 2 GiB"),
              std::string::npos)
        << result.output;
    // The refused image keeps its size: it is not cut down to fit the card.
    EXPECT_EQ(std::filesystem::file_size(card), 4ull << 30);
}

TEST(Cli, DamagedStateFileIsRefusedAndKept) {
    const auto dir = morvik::testing::fresh_board_dir();
    // The temporary stream closes at the end of the statement, so all nine bytes are on disk
    // before the simulator starts.
    std::ofstream(dir / "flash.bin") << "truncated";
    const Result result = run_sim("--board " + dir.string() + " --image " + image() + " --time 1");
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_NE(result.output.find("flash.bin is damaged"), std::string::npos) << result.output;
    // Nine bytes is the length of "truncated": the damaged file was not replaced. The missing
    // backup-sram.bin shows that the refusal came before that state file was created.
    EXPECT_EQ(std::filesystem::file_size(dir / "flash.bin"), 9u);
    EXPECT_FALSE(std::filesystem::exists(dir / "backup-sram.bin"));
}

TEST(Cli, UnwritableFolderIsRefused) {
    // Permission bits do not stop root from writing, so the refusal would not happen and the test
    // would fail for the wrong reason.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes everywhere: an unwritable folder cannot be made here";
    }
    const auto dir = morvik::testing::fresh_board_dir();
    // Replaces all permission bits: the owner can still list and enter the folder, so writing is
    // the one thing that fails.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_exec);
    const Result result = run_sim("--board " + dir.string() + " --image " + image());
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.output.find("not writable"), std::string::npos) << result.output;
}

// Four runs share one folder, and their order matters: the first needs a board with no scenario
// chosen, while the later ones rely on the backup SRAM file written in between. The statuses seen
// are 3 for a reset with no boots left, 0 for the time limit and 8 for a power cut.
TEST(Cli, ExitStatusTellsHowTheRunEnded) {
    // The scenario image without a scenario reports and resets: one boot asked for.
    const auto dir = morvik::testing::fresh_board_dir();
    const Result reset = run_sim("--board " + dir.string() + " --image " + image() + " --boots 1");
    EXPECT_EQ(reset.status, 3) << reset.output;
    EXPECT_NE(reset.output.find("boot 1 ended (reset: system reset request)"), std::string::npos)
        << reset.output;
    // Scenario 10 spins until the time limit.
    std::vector<char> backup(2048, 0);
    // The first byte of the backup SRAM selects the scenario; the rest stays zero.
    backup[0] = 10;
    // Writes all 2048 bytes, since a state file of the wrong size could be refused as damaged. The
    // temporary stream closes here, before the next run reads the file.
    std::ofstream(dir / "backup-sram.bin", std::ios::binary).write(backup.data(), 2048);
    const Result limit = run_sim("--board " + dir.string() + " --image " + image() + " --time 5ms");
    EXPECT_EQ(limit.status, 0) << limit.output;
    EXPECT_NE(limit.output.find("(time limit: device time limit reached)"), std::string::npos);
    // A power cut ends the boot; with a boot left, the next one runs to the time limit.
    const std::string cut =
        "--board " + dir.string() + " --image " + image() + " --time 5ms --power-cut 2ms --boots ";
    // The common arguments end in "--boots ", and the count is appended. The cut at 2 ms comes
    // before the 5 ms limit, so with one boot the cut ends the run; the message gives it in
    // seconds, as 0.002.
    const Result stopped = run_sim(cut + "1");
    EXPECT_EQ(stopped.status, 8) << stopped.output;
    EXPECT_NE(stopped.output.find("boot 1 ended (power loss: power cut at device time 0.002 s)"),
              std::string::npos)
        << stopped.output;
    const Result again = run_sim(cut + "2");
    // The status follows the last boot: boot 1 is cut again, but boot 2 reaches the time limit,
    // which gives 0 and not 8.
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("boot 2 ended (time limit"), std::string::npos) << again.output;
}

TEST(Cli, InjectedFlashFaultEndsInTheCrashPath) {
    // A fresh part clears its PA15 pull-up option at the first boot; that write fails here.
    const auto dir = morvik::testing::fresh_board_dir();
    // The folder must be fresh, because on a later boot the option would already be cleared and
    // the failing write would not take place. No --image is given, so the default image runs.
    const Result result = run_sim("--board " + dir.string() +
                                  " --boots 1 --flash-error-at 1 --flash-error-flags 0x2000");
    // The crash path ends by rebooting, and with one boot allowed that reset ends the run with
    // status 3.
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_NE(result.output.find("[CRASH][Init] mavo_check failed"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Rebooting system."), std::string::npos);
}

// The device-time report names every task of the updater image; with counting off, their
// computation takes no time.
TEST(Cli, TimeReportShowsDeviceTimePerTask) {
    const auto dir = morvik::testing::fresh_board_dir();
    const Result counted = run_sim("--board " + dir.string() + " --time 3 --quiet --time-report");
    EXPECT_EQ(counted.status, 0) << counted.output;
    for (const char* line :
         {"device time per task, ms", "  Init ", "  (exceptions) ", "  total "}) {
        EXPECT_NE(counted.output.find(line), std::string::npos) << line << "\n" << counted.output;
    }
    // The serial log goes to a file so that its size gives the number of bytes sent, which the
    // bound below is computed from.
    const auto log = dir / "uncounted.log";
    const Result uncounted =
        run_sim("--board " + dir.string() + " --time 1 --quiet --time-report " +
                "--no-computation-time --log " + log.string());
    EXPECT_EQ(uncounted.status, 0) << uncounted.output;
    const size_t init = uncounted.output.find("  Init ");
    // Must stop the test here if the row is missing, since npos added to the text's address below
    // would point outside it.
    ASSERT_NE(init, std::string::npos) << uncounted.output;
    unsigned computation_whole = 1, computation_thousandths = 1;
    // Reads the row's first number in two parts: 12.345 gives 12 and 345, joined again below as 12
    // + 345 / 1000.0. This relies on the report printing three decimals.
    EXPECT_EQ(sscanf(uncounted.output.c_str() + init, " Init %u.%u", &computation_whole,
                     &computation_thousandths),
              2);
    // Explicitly spent cycles only: Init's register accesses, and its wait while the start-up
    // entries leave the 230400-baud log line (ten bit times a byte).
    const double init_ms = computation_whole + computation_thousandths / 1000.0;
    // 230400 baud is 230.4 bits a millisecond, so a log of 2304 bytes would take 2304 * 10 / 230.4
    // = 100 ms.
    const double line_ms = double(std::filesystem::file_size(log)) * 10 / 230.4;
    // The extra 0.1 ms is the allowance for register accesses. A larger figure would mean that
    // computation is still being counted.
    EXPECT_LT(init_ms, line_ms + 0.1) << uncounted.output;
}

// The updater's own start-up breaks two chip rules: reported once per boot on standard error
// (never in the serial log on standard output), or with --strict the end of the boot.
TEST(Cli, StrictEndsTheBootAtTheFirstChipRuleTheImageBreaks) {
    const auto dir = morvik::testing::fresh_board_dir();
    const std::string backup_sram = "chip rule broken: backup SRAM: written with its clock off "
                                    "(RCC AHB1ENR.BKPSRAMEN) (the write is lost)";
    const std::string booster = "chip rule broken: PWR: system clock 160 MHz above 55 MHz";
    // Three seconds of device time leave room for the reset and a second boot, which the checks
    // below need.
    const Result lenient = run_sim("--board " + dir.string() + " --time 3 --quiet");
    EXPECT_EQ(lenient.status, 0) << lenient.output;
    for (const std::string& rule : {backup_sram, booster}) {
        // Two boots: the first resets once to clear a factory option bit.
        const size_t first = lenient.output.find("morvik-sim: board: " + rule);
        ASSERT_NE(first, std::string::npos) << rule << "\n" << lenient.output;
        // The end of boot 1 divides the output: the first report must come before it, the second
        // after it, and a third must not exist. If this line were missing, npos would make the
        // comparison with the second report fail.
        const size_t end_of_boot = lenient.output.find("boot 1 ended");
        EXPECT_LT(first, end_of_boot);
        const size_t again = lenient.output.find("morvik-sim: board: " + rule, first + 1);
        EXPECT_NE(again, std::string::npos) << "once more in the second boot";
        EXPECT_GT(again, end_of_boot);
        EXPECT_EQ(lenient.output.find("morvik-sim: board: " + rule, again + 1), std::string::npos)
            << "once per boot";
    }
    // Reuses the folder of the lenient run. Under --strict the broken rule becomes the reason the
    // boot ended, with status 1; the backup SRAM rule is expected because the image breaks it
    // first.
    const Result strict = run_sim("--board " + dir.string() + " --time 3 --quiet --strict");
    EXPECT_EQ(strict.status, 1) << strict.output;
    EXPECT_NE(strict.output.find("(board error: " + backup_sram + ")"), std::string::npos)
        << strict.output;
}

TEST(Cli, HelpDescribesTheOptions) {
    const Result result = run_sim("--help");
    EXPECT_EQ(result.status, 0);
    // The last entry is not an option: it checks that the help also explains the exit status.
    for (const char* option :
         {"--board", "--image", "--time", "--boots", "--real-time", "--debugger", "--log",
          "--time-report", "--no-computation-time", "--hse-hz", "--flash-error-at",
          "--rng-clock-error-at", "--strict", "exit status"}) {
        EXPECT_NE(result.output.find(option), std::string::npos) << option;
    }
}

// Every option declared beside a model or part is in --help with its value, and the command
// line knows it: a switch alone boots, a value it cannot take is refused (not unknown).
TEST(Cli, EveryDeclaredBoardOptionIsListedAndTaken) {
    const Result help = run_sim("--help");
    const auto dir = morvik::testing::fresh_board_dir();
    // Walks the declared options themselves, so a new one is covered without a change here,
    // provided its value text appears in the help as declared.
    for (const sim::BoardOption& option : sim::board_options()) {
        std::string shown = std::string(option.flag);
        if (!option.value.empty()) {
            shown += " " + std::string(option.value);
        }
        // The two spaces before and the one after make the match exact, so a flag that is only the
        // beginning of a longer one does not count as listed.
        EXPECT_NE(help.output.find("  " + shown + " "), std::string::npos) << shown;
        const std::string run_with = "--board " + dir.string() + " --image " + image() + " " +
                                     std::string(option.flag) + " --boots 1";
        if (option.value.empty()) {
            // The scenario image resets when no scenario is chosen, so a boot that the switch did
            // not prevent ends with status 3, as in ExitStatusTellsHowTheRunEnded.
            EXPECT_EQ(run_sim(run_with).status, 3) << shown;
            continue;
        }
        // The text is neither a number nor a listed choice, so any option that checks its value
        // must refuse it.
        const Result refused = run_sim("--board " + dir.string() + " --image " + image() + " " +
                                       std::string(option.flag) + " -no-such-value --boots 1");
        EXPECT_EQ(refused.status, 2) << shown << "\n" << refused.output;
        // An unknown option also ends with status 2, so the status alone would not show that the
        // command line knows the flag.
        EXPECT_EQ(refused.output.find("unknown option"), std::string::npos) << refused.output;
    }
}

} // namespace
