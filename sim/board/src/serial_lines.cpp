/*
 * Connects the far ends of the board's serial ports and records its signal lines. A textual
 * endpoint is parsed into a SerialEndpoint, then connect_serial_lines gives each port a LineEnd,
 * which decodes the port's TX line into bytes for the log, a file or a pseudo-terminal. Bytes
 * typed in a terminal go the other way: they are polled on the simulated clock, queued, and put on
 * the RX line one frame at a time. The ends and the optional trace live in globals that each call
 * rebuilds, and hooks at the end of the boot flush and write them.
 */
#include "sim/serial_lines.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>

#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/signal.h"
#include "sim/models/uart_line.h"
#include "sim/models/usart.h"

namespace sim {

namespace {

constexpr uint64_t kPtyPollNs = 100'000; // how often bytes from a terminal are looked for

// Accepts a decimal number only when the whole text is used up and the value lies in min..max,
// both included: "9600" passes, "9600x" and "" give nullopt.
std::optional<uint32_t> number(const std::string& text, uint32_t min, uint32_t max) {
    char* end = nullptr;
    // strtoul reports overflow through errno but does not clear it on success, so a stale error
    // would refuse a good number.
    errno = 0;
    const unsigned long value = strtoul(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || text[0] == '-' || value < min ||
        value > max) {
        return std::nullopt;
    }
    return uint32_t(value);
}

// Returns an error message, or nullopt once the terminal is ready with its master side in fd. The
// descriptor is non-blocking, so a poll with nothing typed returns at once instead of stalling the
// simulation.
std::optional<std::string> open_pty(const std::string& link, int& fd) {
    fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Only the board's processes keep the terminal's master side; programs it starts do not.
    if (fd < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        return std::string("cannot create a pseudo-terminal: ") + strerror(errno);
    }
    const char* name = ptsname(fd);
    if (!name) {
        return std::string("cannot name the pseudo-terminal: ") + strerror(errno);
    }
    // Raw bytes both ways until the program on the far end sets the terminal up itself.
    termios raw{};
    // Without raw mode the terminal layer would echo bytes and translate line ends. A failure here
    // is not reported, and the terminal keeps the settings it has.
    if (tcgetattr(fd, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
    }
    std::string where = name;
    if (!link.empty()) {
        std::error_code error;
        // A link left by an earlier run would make create_symlink fail. Both calls share one error
        // variable, and the second overwrites it, so only the result of making the link counts.
        std::filesystem::remove(link, error);
        std::filesystem::create_symlink(name, link, error);
        if (error) {
            return "cannot link " + link + " to " + where + ": " + error.message();
        }
        where = link + " -> " + where;
    }
    fprintf(stderr, "morvik-sim: serial line on %s\n", where.c_str());
    return std::nullopt;
}

// The far end of one port: decodes what the port sends at the peer's rate and hands the
// bytes on; for a terminal, also sends what the program there writes.
class LineEnd {
  public:
    // The receiver's callbacks and the scheduled events capture this, so a LineEnd must stay at
    // one address while they can run. Noise is set up separately for each direction: the port's
    // own for what it transmits, noise_ for what is sent to it.
    LineEnd(Board& board, Usart& port, const SerialEndpoint& endpoint)
        : board_(board), port_(port), endpoint_(endpoint),
          receiver_(
              board.clock(), port.tx_line(), [this] { return peer_format(); },
              [this](const UartChar& c) { output(uint8_t(c.data)); }) {
        port.tx_noise().corrupt_every = endpoint.corrupt_every;
        port.tx_noise().drop_every = endpoint.drop_every;
        noise_.corrupt_every = endpoint.corrupt_every;
        noise_.drop_every = endpoint.drop_every;
        if (endpoint.kind != SerialEndpoint::Kind::None) {
            receiver_.enable(true);
        }
        if (endpoint.kind == SerialEndpoint::Kind::Pty) {
            schedule_poll();
        }
    }

    // Bytes the port still holds when the boot stops (a halt): a person at the far end
    // would see them arrive.
    void flush_in_flight() {
        for (uint16_t data : port_.in_flight()) {
            output(uint8_t(data));
        }
    }

  private:
    // Read afresh for each use, so a port reconfigured by the firmware is followed. A peer_baud
    // replaces only the bit time: 9600 gives 1e9 / 9600, about 104167 ns, whatever rate the port
    // uses, while 0 keeps the port's rate.
    UartFormat peer_format() const {
        UartFormat f = port_.format();
        if (endpoint_.peer_baud) {
            f.bit_ns = 1e9 / endpoint_.peer_baud;
        }
        return f;
    }

    void output(uint8_t byte) {
        switch (endpoint_.kind) {
        case SerialEndpoint::Kind::Log:
            board_.serial_bytes(&byte, 1);
            break;
        case SerialEndpoint::Kind::File:
        case SerialEndpoint::Kind::Pty:
            // A full terminal buffer (nobody reading) loses the byte, as a line would.
            if (write(endpoint_.fd, &byte, 1) < 0) {
                ++lost_;
            }
            break;
        case SerialEndpoint::Kind::None:
            break;
        }
    }

    // Each poll schedules the next one, 100 us of simulated time later. One poll takes at most 256
    // bytes, and the rest waits in the terminal for later polls. With nothing to read, read
    // returns -1 and the loop does not run.
    void schedule_poll() {
        Clock& clock = board_.clock();
        clock.schedule_at_ns(
            clock.nanoseconds() + kPtyPollNs,
            [this] {
                uint8_t buffer[256];
                const ssize_t n = read(endpoint_.fd, buffer, sizeof buffer);
                for (ssize_t i = 0; i < n; ++i) {
                    pending_.push_back(buffer[i]);
                }
                // Called even when nothing was read, because this is what retries bytes held back
                // while the port was not receiving.
                send_next();
                schedule_poll();
            },
            "serial line poll");
    }

    // Sends the oldest pending byte unless a frame is still on the line. The event at the frame's
    // end clears sending_ and calls this again, so a queue drains back to back without waiting for
    // the next poll.
    void send_next() {
        if (sending_ || pending_.empty()) {
            return;
        }
        const UartFormat f = peer_format();
        if (f.bit_ns <= 0 || !port_.receiving()) {
            return; // the port is not listening yet: the program's bytes wait
        }
        Clock& clock = board_.clock();
        Signal& line = port_.rx_line();
        // The line may already hold a change later than now, and the frame must not start before
        // it: at 5000 ns with a last change at 7000 ns, it starts at 7000.
        const uint64_t start = std::max(clock.nanoseconds(), line.last_change_ns());
        const uint64_t end = put_uart_frame(line, start, f, pending_.front(), &noise_);
        pending_.pop_front();
        sending_ = true;
        clock.schedule_at_ns(
            end,
            [this] {
                sending_ = false;
                send_next();
            },
            "serial line frame");
    }

    Board& board_;
    Usart& port_;
    SerialEndpoint endpoint_;
    UartReceiver receiver_;
    LineNoise noise_;
    std::deque<uint8_t> pending_;
    bool sending_ = false;
    uint64_t lost_ = 0;
};

// Held by pointer so that growing the vector does not move an end whose address its callbacks
// hold.
std::vector<std::unique_ptr<LineEnd>> g_line_ends;
std::unique_ptr<VcdTrace> g_trace;

// The first boot writes to the given name and later ones add their number, so "run.vcd" becomes
// "run.vcd.3" on boot 3 and earlier traces are kept.
std::filesystem::path trace_path(const BoardOptions& options) {
    if (options.boot_number <= 1) {
        return options.trace_file;
    }
    std::filesystem::path path = options.trace_file;
    path += "." + std::to_string(options.boot_number);
    return path;
}

} // namespace

// Takes a destination followed by options, such as "pty:gps,baud=9600,drop-every=50". Commas
// always separate, so a path cannot contain one. Files and terminals are opened here, during
// parsing, and the result is an error message or nullopt.
std::optional<std::string> parse_serial_endpoint(const std::string& text, SerialEndpoint& out) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        // The last piece runs to the end of the text. Even an empty text yields one piece, so
        // parts[0] exists.
        parts.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    const std::string& where = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t eq = parts[i].find('=');
        const std::string key = parts[i].substr(0, eq);
        // An option without "=" gets an empty value, which number() refuses, so it ends in the
        // error below.
        const std::string value = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
        std::optional<uint32_t> n;
        if (key == "baud" && (n = number(value, 10, 20'000'000))) {
            out.peer_baud = *n;
        } else if (key == "corrupt-every" && (n = number(value, 1, UINT32_MAX))) {
            out.corrupt_every = *n;
        } else if (key == "drop-every" && (n = number(value, 1, UINT32_MAX))) {
            out.drop_every = *n;
        } else {
            return "'" + parts[i] +
                   "' is not one of baud=10..20000000, corrupt-every=N, drop-every=N";
        }
    }
    if (where == "stdout") {
        out.kind = SerialEndpoint::Kind::Log;
    } else if (where == "none") {
        // The size test refuses "file:" with no path after it.
        out.kind = SerialEndpoint::Kind::None;
    } else if (where.rfind("file:", 0) == 0 && where.size() > 5) {
        out.kind = SerialEndpoint::Kind::File;
        const std::string path = where.substr(5);
        out.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out.fd < 0) {
            return "cannot open " + path + ": " + strerror(errno);
        }
    } else if (where == "pty" || where.rfind("pty:", 0) == 0) {
        out.kind = SerialEndpoint::Kind::Pty;
        // "pty:" with nothing after the colon counts as plain "pty": a terminal without a link.
        return open_pty(where.size() > 4 ? where.substr(4) : "", out.fd);
    } else {
        return "'" + where + "' is not stdout, file:PATH, pty, pty:LINK or none";
    }
    return std::nullopt;
}

// The ports must be wired before this call, since each one is dereferenced, and
// serial_port_names() must list them in the order of Chip::usart because one index serves both.
void connect_serial_lines(Board& board) {
    // Ends from an earlier call refer to the board they were built for, so they go before new ones
    // are made.
    g_line_ends.clear();
    g_trace.reset();
    const BoardOptions& options = board.options();
    Chip& c = board.chip();
    const auto& names = serial_port_names();
    for (size_t i = 0; i < names.size(); ++i) {
        SerialEndpoint endpoint;
        if (auto it = options.serial_lines.find(names[i]); it != options.serial_lines.end()) {
            endpoint = it->second;
        } else if (names[i] == "usart6") {
            endpoint.kind = SerialEndpoint::Kind::Log;
        }
        g_line_ends.push_back(std::make_unique<LineEnd>(board, *c.usart[i], endpoint));
    }
    board.on_boot_end([&board] {
        // A reset stops the ports at once; any other end leaves the far end to receive what
        // the transmitters still held.
        if (board.ending_as() != BootEnd::Reset) {
            for (auto& end : g_line_ends) {
                end->flush_in_flight();
            }
        }
    });

    if (!options.trace_file.empty()) {
        const auto signals = board.chip().signals;
        // A mistyped line is refused with the list of real names, instead of being silently left
        // out of the trace.
        for (const std::string& wanted : options.trace_lines) {
            const bool known = std::any_of(signals.begin(), signals.end(),
                                           [&](const auto& s) { return s.first == wanted; });
            if (!known) {
                std::string message = "the board has no line '" + wanted + "' to trace (it has";
                for (size_t i = 0; i < signals.size(); ++i) {
                    message += i == 0 ? " " : ", ";
                    message += signals[i].first;
                }
                message += ")";
                throw BoardFolder::Refused(message);
            }
        }
        g_trace = std::make_unique<VcdTrace>();
        for (const auto& [name, signal] : board.chip().signals) {
            // An empty list of wanted lines selects every signal.
            const bool wanted = options.trace_lines.empty() ||
                                std::find(options.trace_lines.begin(), options.trace_lines.end(),
                                          name) != options.trace_lines.end();
            if (wanted) {
                // "usart1.tx" becomes scope "usart1" and signal "tx". A name without a dot would
                // serve as both, since npos + 1 wraps to 0.
                const size_t dot = name.find('.');
                g_trace->add(*signal, name.substr(0, dot), name.substr(dot + 1));
            }
        }
        // The path is worked out now and copied into the hook; the text is produced only when the
        // boot ends, up to the clock's time at that moment.
        board.on_boot_end([&board, path = trace_path(options)] {
            FILE* out = fopen(path.c_str(), "wb");
            if (!out) {
                throw std::runtime_error("cannot write the trace " + path.string() + ": " +
                                         strerror(errno));
            }
            const std::string text = g_trace->text(board.clock().nanoseconds());
            fwrite(text.data(), 1, text.size(), out);
            fclose(out);
        });
    }
}

} // namespace sim
