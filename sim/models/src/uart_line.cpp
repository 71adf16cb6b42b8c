#include "sim/models/uart_line.h"

#include <cmath>

namespace sim {

namespace {
uint64_t at(uint64_t start_ns, double offset_ns) {
    return start_ns + uint64_t(std::llround(offset_ns));
}

bool parity_bit(uint32_t data, uint32_t data_bits, uint32_t parity) {
    uint32_t ones = 0;
    for (uint32_t i = 0; i < data_bits; ++i) {
        ones += (data >> i) & 1u;
    }
    return parity == 1 ? (ones & 1u) != 0 : (ones & 1u) == 0;
}
} // namespace

uint64_t put_uart_frame(Signal& line, uint64_t start_ns, const UartFormat& format, uint16_t data,
                        LineNoise* noise) {
    const uint64_t end = at(start_ns, format.frame_ns());
    if (noise) {
        ++noise->frames;
        if (noise->drop_every && noise->frames % noise->drop_every == 0) {
            return end;
        }
        if (noise->corrupt_every && noise->frames % noise->corrupt_every == 0) {
            data ^= 0x04;
        }
    }
    // Nothing reads a line more than a few frames back.
    constexpr uint64_t kKeptNs = 100'000'000;
    line.forget_before(start_ns > kKeptNs ? start_ns - kKeptNs : 0);
    const uint32_t data_bits = format.data_bits();
    line.drive(start_ns, false);
    for (uint32_t i = 0; i < format.word_bits; ++i) {
        const bool bit =
            i < data_bits ? ((data >> i) & 1u) != 0 : parity_bit(data, data_bits, format.parity);
        line.drive(at(start_ns, format.bit_ns * (1 + i)), bit);
    }
    line.drive(at(start_ns, format.bit_ns * (1 + format.word_bits)), true);
    return end;
}

UartReceiver::UartReceiver(Clock& clock, Signal& line, std::function<UartFormat()> format,
                           std::function<void(const UartChar&)> deliver)
    : clock_(clock), line_(line), format_(std::move(format)), deliver_(std::move(deliver)) {
    line_.on_change([this] {
        if (enabled_ && !frame_event_) {
            look_for_start();
        }
    });
}

UartReceiver::~UartReceiver() {
    if (frame_event_) {
        clock_.cancel(frame_event_);
    }
}

void UartReceiver::enable(bool on) {
    if (on == enabled_) {
        return;
    }
    enabled_ = on;
    if (!on) {
        if (frame_event_) {
            clock_.cancel(frame_event_);
            frame_event_ = 0;
        }
        return;
    }
    resume_at(clock_.nanoseconds());
}

void UartReceiver::resume_at(uint64_t ns) {
    if (frame_event_) {
        clock_.cancel(frame_event_);
        frame_event_ = 0;
    }
    watch_from_ns_ = ns;
    if (enabled_) {
        look_for_start();
    }
}

void UartReceiver::look_for_start() {
    // A start bit is a falling edge seen while the line was high.
    uint64_t from = watch_from_ns_;
    if (!line_.level_at(from)) {
        const auto high = line_.next_edge(from, true);
        if (!high) {
            return;
        }
        from = *high;
    }
    const auto start = line_.next_edge(from, false);
    if (!start) {
        return;
    }
    const UartFormat format = format_();
    if (format.bit_ns <= 0) {
        watch_from_ns_ = *start + 1;
        return;
    }
    const uint64_t stop_middle = at(*start, format.bit_ns * (1.5 + format.word_bits));
    const uint64_t now = clock_.nanoseconds();
    frame_event_ = clock_.schedule_at_ns(
        stop_middle < now ? now : stop_middle,
        [this, s = *start, format] {
            frame_event_ = 0;
            decode(s, format);
        },
        "UART receive " + line_.name());
}

void UartReceiver::decode(uint64_t start_ns, const UartFormat& format) {
    const double bit = format.bit_ns;
    // Three samples around the middle of each bit, as oversampling takes them.
    bool noisy = false;
    auto sample = [&](double index) {
        const double middle = bit * (index + 0.5);
        const bool a = line_.level_at(at(start_ns, middle - bit / 16));
        const bool b = line_.level_at(at(start_ns, middle));
        const bool c = line_.level_at(at(start_ns, middle + bit / 16));
        if (a != b || b != c) {
            noisy = true;
        }
        return int(a) + int(b) + int(c) >= 2;
    };
    const uint64_t stop_middle = at(start_ns, bit * (1.5 + format.word_bits));
    watch_from_ns_ = stop_middle;
    if (sample(0)) {
        // The start bit did not hold: a glitch, not a frame.
        watch_from_ns_ = at(start_ns, bit / 2);
        look_for_start();
        return;
    }
    UartChar c;
    c.start_ns = start_ns;
    uint32_t word = 0;
    for (uint32_t i = 0; i < format.word_bits; ++i) {
        word |= uint32_t(sample(1 + i)) << i;
    }
    const uint32_t data_bits = format.data_bits();
    c.data = uint16_t(word & format.data_mask());
    if (format.parity) {
        const bool received = ((word >> data_bits) & 1u) != 0;
        c.parity_error = received != parity_bit(c.data, data_bits, format.parity);
    }
    c.framing_error = !sample(1 + format.word_bits);
    c.noise = noisy;
    deliver_(c);
    if (enabled_ && !frame_event_) {
        look_for_start();
    }
}

} // namespace sim
