// Asynchronous serial frames on a Signal: a transmitter that puts a frame's bits on the line
// at its bit rate, and a receiver that finds start bits and samples the line at its own rate,
// as a UART does (so a receiver at another rate reads garbage and framing errors).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/clock.h"
#include "sim/models/signal.h"

namespace sim {

struct UartFormat {
    double bit_ns = 0;        // 0: the port is not set up
    uint32_t word_bits = 8;   // 7, 8 or 9, the parity bit included
    uint32_t parity = 0;      // 0 none, 1 even, 2 odd
    uint32_t stop_halves = 2; // stop bits in half bits: 1, 2, 3, 4

    uint32_t data_bits() const { return parity && word_bits > 1 ? word_bits - 1 : word_bits; }
    uint32_t data_mask() const { return data_bits() >= 16 ? 0xFFFFu : (1u << data_bits()) - 1; }
    // Duration of one frame: start, word, stop bits.
    double frame_ns() const { return bit_ns * (1 + word_bits + stop_halves / 2.0); }
};

// Faults injected on a line: every N-th frame corrupted (one data bit inverted) or dropped.
struct LineNoise {
    uint32_t corrupt_every = 0;
    uint32_t drop_every = 0;
    uint64_t frames = 0; // frames offered so far
};

// Puts `data` on `line` as one frame starting at `start_ns`; returns the time the frame ends.
// With `noise`, the frame may be corrupted or left out (the line stays idle).
uint64_t put_uart_frame(Signal& line, uint64_t start_ns, const UartFormat& format, uint16_t data,
                        LineNoise* noise = nullptr);

struct UartChar {
    uint16_t data = 0; // the data bits, without parity
    bool framing_error = false;
    bool noise = false;
    bool parity_error = false;
    uint64_t start_ns = 0;
};

// Watches `line` for frames while enabled. `format` is asked at each start bit; `deliver` is
// called at the middle of the stop bit, as the hardware sets RXNE there.
class UartReceiver {
  public:
    UartReceiver(Clock& clock, Signal& line, std::function<UartFormat()> format,
                 std::function<void(const UartChar&)> deliver);
    ~UartReceiver();
    UartReceiver(const UartReceiver&) = delete;
    UartReceiver& operator=(const UartReceiver&) = delete;

    void enable(bool on);
    bool enabled() const { return enabled_; }
    // Start bits are looked for from `ns` on (after an auto-baud measurement).
    void resume_at(uint64_t ns);
    bool busy() const { return frame_event_ != 0; }

  private:
    void look_for_start();
    void decode(uint64_t start_ns, const UartFormat& format);

    Clock& clock_;
    Signal& line_;
    std::function<UartFormat()> format_;
    std::function<void(const UartChar&)> deliver_;
    bool enabled_ = false;
    uint64_t watch_from_ns_ = 0;
    Clock::EventId frame_event_ = 0;
};

} // namespace sim
