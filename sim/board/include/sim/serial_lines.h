// Where the board's serial ports lead: the log output, a file, a pseudo-terminal with a
// program on its far end, or nothing; with the peer's rate and the line noise to inject.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Board;

struct SerialEndpoint {
    enum class Kind {
        None, // nothing connected: the line idles high
        Log,  // the device's serial log (BoardOptions::serial_out)
        File, // bytes the port sends are appended to a file
        Pty,  // a pseudo-terminal: both directions
    };
    Kind kind = Kind::None;
    int fd = -1;            // the file or the pseudo-terminal's master, opened by the supervisor
    uint32_t peer_baud = 0; // 0: the far end follows the port's rate
    uint32_t corrupt_every = 0; // every N-th byte on the line gets a bit flipped
    uint32_t drop_every = 0;    // every N-th byte on the line is lost
};

// The serial port names the board knows, in chip order.
inline const std::vector<std::string>& serial_port_names() {
    static const std::vector<std::string> names = {"usart1", "usart2", "usart3",
                                                   "uart4",  "uart5",  "usart6"};
    return names;
}

// Parses "stdout", "file:PATH", "pty", "pty:LINK" or "none", each optionally followed by
// ",baud=N", ",corrupt-every=N", ",drop-every=N". Files and terminals are opened here (in
// the supervisor, so every boot shares them); a pseudo-terminal's name is printed on
// standard error and, with LINK, made reachable as that path. Returns an error text or
// nothing.
std::optional<std::string> parse_serial_endpoint(const std::string& text, SerialEndpoint& out);

// Connects every port of the running board to its endpoint (called once the models exist).
void connect_serial_lines(Board& board);

} // namespace sim
