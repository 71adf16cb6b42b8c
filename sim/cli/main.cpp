// morvik-sim: boots the image on the simulated board and shows what the device does.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "sim/boot.h"

namespace {

// The text holds one %s marker, in front of the exit statuses, which usage() finds by search and
// swaps for the part and fault options. It is never used as a printf format, so other percent
// signs would be harmless. An earlier %s would receive the sections instead, and without the
// marker the replace in usage() would throw.
constexpr const char* kUsage = R"(usage: morvik-sim --board DIR [options]

Boots the updater image on the simulated board. The device's serial log goes to standard
output; what survives a reset (flash, backup SRAM, clock, card) is kept in the board folder,
so the next run continues where this one stopped.

options:
  --board DIR        board folder with the device's persistent state (must exist)
  --image FILE       image to boot (default: the updater image of this build)
  --time DURATION    stop after this much device time over all boots: 3, 3s, 500ms, 2m
  --boots N          stop after N boots (a boot ends at a device reset)
  --real-time        pace device time to the wall clock (for peers on wall time)
  --debugger         boot with a debugger attached (a crash halts instead of resetting)
  --log FILE         also append the serial log to FILE
  --quiet            do not copy the serial log to standard output
  --semihost FILE    write semihosting output to FILE (default: standard error)
  --time-report      at the end of every boot, print the device time each task spent
                     computing, on the bus and waiting (to standard error)
  --no-computation-time
                     the image's computation costs no device time (only bus accesses,
                     explicitly spent cycles and waits move time, as on earlier boards)
  --strict           end the boot at the first chip rule the image breaks (a clock above
                     what the core voltage or the flash wait states allow, a backup-domain
                     write without DBP, ...), with exit status 1 and the rule in words;
                     without it each rule broken is reported once per boot on standard error
  --help             show this text

the board's lines to the outside:
  --serial PORT=WHERE[,OPTION...]
                     where a serial port (usart1, usart2, usart3, uart4, uart5, usart6)
                     leads. WHERE: stdout (the serial log; usart6's default), file:PATH,
                     pty (a pseudo-terminal, named on standard error; with --real-time a
                     terminal program or C-Kermit can sit on its far end), pty:LINK (the
                     same, reachable as LINK), none. OPTION: baud=N (the far end's rate;
                     default: the port's own), corrupt-every=N (every N-th byte on the
                     line gets a bit flipped), drop-every=N (every N-th byte is lost)
  --trace FILE       record the board's lines as a VCD logic trace (PulseView, sigrok-cli);
                     boot N > 1 writes FILE.N
  --trace-lines LIST the lines to record, comma-separated (default: all): usart1.tx,
                     usart1.rx, ... usart6.rx, i2c1.scl, i2c1.sda, spi1.sck, spi1.mosi,
                     spi1.cs

%sexit status:
  0  the device-time limit was reached
  1  the board failed (an image that does not load, a model error, a chip rule broken
     with --strict)
  2  refused: a bad option, or a board folder or state file that is missing or damaged
  3  the run stopped at a device reset after the number of boots asked for
  4  the device halted (a crash with a debugger attached, or with debugging on)
  5  the device went to sleep with nothing left that could wake it
  6  the update completed: the device reset with the staged update's session file gone
     from the card and would now start its new main firmware, which the board does not
     run; a summary of what flash, the co-processor's slots and the card hold follows
  7  the device switched its power off (the charger's ship or shutdown mode)
  8  the run stopped at a power cut (--power-cut) after the number of boots asked for
)";

// Ends the process with status 2, the one the help lists for refusals. Since it never returns,
// callers use the checked value right after the check, without an else branch. It calls exit, so
// main's local objects are not destroyed on this path.
[[noreturn]] void refuse(const std::string& message) {
    fprintf(stderr, "morvik-sim: %s\n(see morvik-sim --help)\n", message.c_str());
    exit(2);
}

// Accepts whole decimal numbers from 1 to 1,000,000 and gives nullopt for everything else: "12"
// yields 12, while "", "0", "12x" and "1000001" yield nothing.
std::optional<uint32_t> parse_count(std::string_view text) {
    // strtoul needs a terminating zero, which a string_view does not promise, hence the copy.
    std::string number(text);
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would make a good number look wrong.
    errno = 0;
    const unsigned long value = strtoul(number.c_str(), &end, 10);
    // The end pointer must reach the terminator, or trailing text such as the x in "12x" would be
    // ignored. The minus sign needs its own test because strtoul negates in unsigned arithmetic:
    // with a 64-bit long, "-18446744073709551615" comes back as 1 and would pass the range check.
    if (number.empty() || errno != 0 || *end != '\0' || value == 0 || value > 1'000'000 ||
        number[0] == '-') {
        return std::nullopt;
    }
    return uint32_t(value);
}

// Looks beside the running executable, so the default does not depend on the current directory. If
// the link cannot be read, the path is empty and the bare file name remains, relative to the
// current directory; main then checks that it exists.
std::filesystem::path default_image() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path() / MORVIK_DEFAULT_IMAGE_NAME;
}

// Never returns null, because a failed open ends the program through refuse(). The callers keep
// the handle for the rest of the run.
FILE* open_output(const std::string& path, const char* mode) {
    FILE* f = fopen(path.c_str(), mode);
    if (!f) {
        refuse("cannot open " + path + ": " + strerror(errno));
    }
    return f;
}

// The usage text with the options of the board's parts and faults, each declared beside its
// model or part.
std::string usage() {
    std::string sections;
    // Walks the whole option list once per group, so options appear under their heading in the
    // order board_options() gives them.
    const auto section = [&sections](sim::BoardOption::Group group, const char* heading) {
        sections += heading;
        for (const sim::BoardOption& option : sim::board_options()) {
            if (option.group != group) {
                continue;
            }
            std::string line = "  " + std::string(option.flag);
            if (!option.value.empty()) {
                line += " " + std::string(option.value);
            }
            // Pads to column 27, where the help starts, but adds at least one space: a line of 20
            // characters grows to 27, one of 30 to 31, so a long flag never touches its help.
            line.resize(std::max<size_t>(line.size() + 1, 27), ' ');
            // Further lines of the help start in the help's column.
            std::string help(option.help);
            // The step of 28 passes the newline and the 27 spaces just inserted. With a newline at
            // 10, the spaces fill 11 to 37 and the search resumes at 38.
            for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 28) {
                help.insert(at + 1, 27, ' ');
            }
            sections += line + help + "\n";
        }
        sections += "\n";
    };
    section(sim::BoardOption::Group::Part,
            "the parts on the board (numbers may be given in hex as 0x...):\n");
    section(sim::BoardOption::Group::Fault,
            "faults to inject (counted from 1 within each boot):\n");
    std::string text(kUsage);
    return text.replace(text.find("%s"), 2, sections);
}

// Returns null for an unknown flag. The list is static because the result points into it and must
// outlive the call.
const sim::BoardOption* board_option(std::string_view flag) {
    static const std::vector<sim::BoardOption> options = sim::board_options();
    for (const sim::BoardOption& option : options) {
        if (option.flag == flag) {
            return &option;
        }
    }
    return nullptr;
}

} // namespace

// Reads the arguments from left to right and stops at the first bad one, so --help works only if
// everything before it was accepted. Then it checks what needs the full set, opens the outputs,
// runs the boots and turns the outcome into the exit status.
int main(int argc, char** argv) {
    sim::RunOptions run;
    // An alias into run, so each option stored here reaches sim::run without a copy step.
    sim::BoardOptions& board = run.board;
    std::string log_path;
    std::string semihost_path;
    bool quiet = false;
    bool have_board = false;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Consumes the next argument by advancing the loop's own index, so a branch must call it
        // exactly once and keep the result if its error message needs the text. The next argument
        // is taken even if it looks like an option: "--log --quiet" logs to a file named --quiet.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                refuse(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            fputs(usage().c_str(), stdout);
            return 0;
        } else if (arg == "--board") {
            board.board_dir = std::string(value());
            have_board = true;
        } else if (arg == "--image") {
            board.image = std::string(value());
        } else if (arg == "--time") {
            const std::string_view text = value();
            board.time_limit_s = sim::parse_duration(text);
            if (!board.time_limit_s) {
                refuse("--time takes a positive duration such as 3, 3s, 500ms or 2m, not '" +
                       std::string(text) + "'");
            }
        } else if (arg == "--boots") {
            const std::string_view text = value();
            run.boots = parse_count(text);
            if (!run.boots) {
                refuse("--boots takes a whole number from 1 up, not '" + std::string(text) + "'");
            }
        } else if (arg == "--real-time") {
            board.real_time = true;
        } else if (arg == "--debugger") {
            board.debugger = true;
        } else if (arg == "--log") {
            log_path = value();
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--semihost") {
            semihost_path = value();
        } else if (arg == "--time-report") {
            // Goes to standard error so the table does not mix with the serial log on standard
            // output.
            board.time_report = [](const std::string& table) { fputs(table.c_str(), stderr); };
        } else if (arg == "--no-computation-time") {
            board.count_computation = false;
        } else if (arg == "--strict") {
            board.strict = true;
        } else if (arg == "--serial") {
            const std::string text(value());
            // Splits at the first equals sign, so later ones stay in the destination:
            // "usart1=file:a=b" gives port usart1 and "file:a=b". Without one, the whole text
            // becomes the port and is refused below, before eq + 1 could wrap to 0.
            const size_t eq = text.find('=');
            const std::string port = text.substr(0, eq);
            const auto& ports = sim::serial_port_names();
            if (eq == std::string::npos ||
                std::find(ports.begin(), ports.end(), port) == ports.end()) {
                refuse("--serial takes PORT=WHERE with PORT one of usart1, usart2, usart3, "
                       "uart4, uart5, usart6, not '" +
                       text + "'");
            }
            sim::SerialEndpoint endpoint;
            if (const auto wrong = sim::parse_serial_endpoint(text.substr(eq + 1), endpoint)) {
                refuse("--serial " + port + ": " + *wrong);
            }
            // Keyed by port, so a repeated --serial for the same port replaces the earlier one.
            board.serial_lines[port] = endpoint;
        } else if (arg == "--trace") {
            board.trace_file = std::string(value());
        } else if (arg == "--trace-lines") {
            const std::string text(value());
            size_t from = 0;
            // The comparison includes the end so that the last name is taken too. For "a,b" the
            // first pass takes "a" and moves to 2; the second finds no comma, takes "b" up to 3
            // and moves to 4, which ends the loop. Repeated options add to the list.
            while (from <= text.size()) {
                const size_t comma = std::min(text.find(',', from), text.size());
                board.trace_lines.push_back(text.substr(from, comma - from));
                from = comma + 1;
            }
        } else if (const sim::BoardOption* option = board_option(arg)) {
            // A flag declared without a value must not call value(), or it would swallow the
            // option that follows it.
            const std::string_view text = option->value.empty() ? std::string_view() : value();
            if (const auto wrong = option->set(board.values, text)) {
                refuse(std::string(arg) + " " + *wrong);
            }
        } else {
            refuse("unknown option '" + std::string(arg) + "'");
        }
    }
    // Tested after the loop, so --board may stand anywhere on the command line.
    if (!have_board) {
        refuse("--board DIR is required");
    }
    if (board.image.empty()) {
        board.image = default_image();
    }
    if (!std::filesystem::exists(board.image)) {
        refuse("no image at " + board.image.string());
    }
    // Opens the folder only to find out whether it is refused, and releases the object at the end
    // of the block, before the run starts. Doing this ahead of open_output means a bad folder
    // leaves no new log file behind.
    try {
        sim::BoardFolder check(board.board_dir);
    } catch (const sim::BoardFolder::Refused& refused) {
        refuse(refused.what());
    }

    // Files are opened in the supervisor and shared by every boot process.
    FILE* log = log_path.empty() ? nullptr : open_output(log_path, "ab");
    // Append mode keeps earlier content and puts each write at the end of the file, also when
    // several processes share it.
    FILE* semihost = semihost_path.empty() ? stderr : open_output(semihost_path, "ab");
    // Captures the handle and the flag by value. Quiet silences standard output alone; the log
    // file still receives every byte.
    board.serial_out = [log, quiet](const uint8_t* data, size_t size) {
        if (!quiet) {
            fwrite(data, 1, size, stdout);
        }
        if (log) {
            fwrite(data, 1, size, log);
        }
    };
    board.semihost_out = [semihost](const char* data, size_t size) {
        fwrite(data, 1, size, semihost);
    };
    // The leading newline separates the message from a serial line the device may have left
    // unfinished on the same terminal.
    run.after_boot = [](uint32_t number, const sim::BootOutcome& outcome) {
        fprintf(stderr, "\nmorvik-sim: boot %u ended (%s: %s) after %.3f s of device time\n",
                number, sim::to_string(outcome.end), outcome.detail.c_str(),
                outcome.device_seconds);
    };
    const sim::RunOutcome outcome = sim::run(run);
    // A refusal during a boot is reported here in the same style as refuse(), but without exiting,
    // so the status still comes from exit_status() below.
    if (outcome.last.end == sim::BootEnd::Refused) {
        fprintf(stderr, "morvik-sim: %s\n", outcome.last.detail.c_str());
    }
    if (outcome.update_completed) {
        fprintf(stderr,
                "morvik-sim: the update is complete; the device now starts its new main "
                "firmware, which the board does not run. It holds:\n%s",
                outcome.summary.c_str());
    }
    return sim::exit_status(outcome);
}
