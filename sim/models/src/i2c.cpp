/*
 * Simulates an I2C master together with the devices on its bus and the waveforms on SCL and SDA. A
 * START written to CR2 begins a chunk: the address is sent, then next_byte() moves the data until
 * the byte count is reached, and chunk_done() pauses or stops. Each timed step schedules the
 * following one through after(), while TXDR writes and RXDR reads let the transfer continue. Line
 * edges are queued ahead of the clock, and line_ns_ remembers how far.
 */
#include "sim/models/i2c.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "stm32u5/i2c.h"

namespace sim {

namespace {
using R = stm32u5::i2c::Registers;
namespace cr1 = stm32u5::i2c::cr1;
namespace cr2 = stm32u5::i2c::cr2;
namespace isr = stm32u5::i2c::isr;
namespace icr = stm32u5::i2c::icr;
namespace timingr = stm32u5::i2c::timingr;

constexpr uint32_t kFlags =
    isr::TXIS | isr::RXNE | isr::TC | isr::TCR | isr::STOPF | isr::NACKF | isr::BUSY;
} // namespace

// A write makes the next byte a register number. A read keeps the pointer, so a write of one byte
// followed by a repeated start reads from that register.
bool I2cRegisterDevice::start(bool read) {
    if (!read) {
        pointer_set_ = false;
    }
    return true;
}

bool I2cRegisterDevice::write(uint8_t byte) {
    if (!pointer_set_) {
        // Wraps instead of failing: with 16 registers, 0x12 selects register 2. The register list
        // must not be empty.
        pointer_ = byte % registers_.size();
        pointer_set_ = true;
        return true;
    }
    registers_[pointer_] = byte;
    pointer_ = (pointer_ + 1) % registers_.size();
    return true;
}

uint8_t I2cRegisterDevice::read() {
    const uint8_t byte = registers_[pointer_];
    pointer_ = (pointer_ + 1) % registers_.size();
    return byte;
}

I2c::I2c(const std::string& name, Clock& clock, std::function<uint32_t()> kernel_hz)
    : ChipBlock(name, kSize), clock_(clock), kernel_hz_(std::move(kernel_hz)), scl_(name + ".scl"),
      sda_(name + ".sda") {
    add({.name = "CR1", .offset = offsetof(R, CR1), .on_write = [this](uint32_t o, uint32_t n) {
             if ((o & cr1::PE) && !(n & cr1::PE)) {
                 // Disabling the peripheral resets its state machine and flags.
                 if (event_) {
                     // A pending step would otherwise continue a transfer that no longer exists.
                     clock_.cancel(event_);
                     event_ = 0;
                 }
                 phase_ = Phase::Idle;
                 flags_ = 0;
                 current_ = nullptr;
             }
         }});
    add({.name = "CR2", .offset = offsetof(R, CR2), .on_write = [this](uint32_t o, uint32_t n) {
             write_cr2(o, n);
         }});
    add({.name = "OAR1", .offset = offsetof(R, OAR1)});
    add({.name = "OAR2", .offset = offsetof(R, OAR2)});
    add({.name = "TIMINGR", .offset = offsetof(R, TIMINGR), .writable = 0xF0FFFFFF});
    add({.name = "TIMEOUTR", .offset = offsetof(R, TIMEOUTR)});
    add({.name = "ISR",
         .offset = offsetof(R, ISR),
         .reset_value = isr::TXE,
         .writable = 0,
         .on_read = [this](uint32_t) { return isr::TXE | flags_; }});
    add({.name = "ICR", .offset = offsetof(R, ICR), .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, ICR)).value = 0;
             if (n & icr::STOPCF) {
                 flags_ &= ~isr::STOPF;
             }
             if (n & icr::NACKCF) {
                 flags_ &= ~isr::NACKF;
             }
         }});
    add({.name = "PECR", .offset = offsetof(R, PECR), .writable = 0});
    add({.name = "RXDR", .offset = offsetof(R, RXDR), .writable = 0, .on_read = [this](uint32_t) {
             const uint8_t byte = rxdr_;
             if (flags_ & isr::RXNE) {
                 flags_ &= ~isr::RXNE;
                 // Reading the byte is what lets the next one start, so a slow reader holds up the
                 // bus. After the last byte of a chunk the phase is different and the read just
                 // clears RXNE.
                 if (phase_ == Phase::WaitRx) {
                     next_byte();
                 }
             }
             return uint32_t(byte);
         }});
    add({.name = "TXDR", .offset = offsetof(R, TXDR), .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, TXDR)).value = 0;
             // A byte written when none was asked for is dropped.
             if (phase_ == Phase::WaitTx && (flags_ & isr::TXIS)) {
                 flags_ &= ~isr::TXIS;
                 tx_byte_ = uint8_t(n);
                 phase_ = Phase::Byte;
                 // The device gets the byte now because its answer is needed to draw the ninth
                 // bit; firmware sees the result nine bit times later.
                 tx_ack_ = current_ && current_->write(tx_byte_);
                 drive_bits(tx_byte_, 8);
                 drive_bits(tx_ack_ ? 0 : 1, 1);
                 after(9, [this] { byte_done(); });
             }
         }});
    add({.name = "AUTOCR", .offset = offsetof(R, AUTOCR)});
}

I2c::~I2c() {
    if (event_) {
        clock_.cancel(event_);
    }
}

void I2c::reset() {
    RegisterBlock::reset();
    if (event_) {
        clock_.cancel(event_);
        event_ = 0;
    }
    phase_ = Phase::Idle;
    flags_ = 0;
    current_ = nullptr;
}

// Adds the low and high times in prescaled clock ticks. At 16 MHz with PRESC 1, SCLL 19 and SCLH
// 15, a tick is 125 ns and the period 36 ticks, or 4500 ns. Zero means there is no kernel clock,
// and write_cr2() then refuses to start.
double I2c::scl_period_ns() const {
    const uint32_t hz = kernel_hz_ ? kernel_hz_() : 0;
    if (hz == 0) {
        return 0;
    }
    const uint32_t t = value(offsetof(R, TIMINGR));
    const double presc_ns = 1e9 * (timingr::PRESC.in(t) + 1) / hz;
    return presc_ns * (timingr::SCLL.in(t) + 1 + timingr::SCLH.in(t) + 1);
}

// Runs the next step after a number of SCL periods: 9 bit times at 10 us are 90 us. There is one
// event slot, so it must be called with no step pending.
void I2c::after(double bit_times, std::function<void()> then) {
    const double period = scl_period_ns();
    const uint64_t at = clock_.nanoseconds() + uint64_t(std::llround(bit_times * period));
    event_ = clock_.schedule_at_ns(
        at,
        [this, then = std::move(then)] {
            // Cleared before the step runs, because the step may schedule its successor in the
            // same slot.
            event_ = 0;
            then();
        },
        std::string(name()) + " bus");
}

void I2c::write_cr2(uint32_t, uint32_t new_value) {
    uint32_t& c = reg(offsetof(R, CR2)).value;
    if (!(value(offsetof(R, CR1)) & cr1::PE) || scl_period_ns() <= 0) {
        c &= ~(cr2::START | cr2::STOP);
        return;
    }
    // A stop by software is accepted once the chunk has completed with TC set.
    if ((new_value & cr2::STOP) && phase_ != Phase::Idle && (flags_ & isr::TC)) {
        c &= ~cr2::STOP;
        generate_stop();
        return;
    }
    if (new_value & cr2::START) {
        // A start, or a repeated start after a completed transfer.
        if (phase_ == Phase::Idle || (flags_ & isr::TC)) {
            flags_ &= ~isr::TC;
            begin_chunk(true);
        }
        return;
    }
    // A new byte count after a reload continues the transfer.
    if (flags_ & isr::TCR) {
        flags_ &= ~isr::TCR;
        record_.push_back({Event::Kind::Reload, c, 0, false, clock_.nanoseconds()});
        begin_chunk(false);
    }
}

// Takes the byte count and direction from CR2 and, with a start, sends the address first. A
// transfer of 300 bytes can run as 255 with RELOAD set and then 45 without a new start.
void I2c::begin_chunk(bool with_start) {
    const uint32_t c = value(offsetof(R, CR2));
    nbytes_ = cr2::NBYTES.in(c);
    done_ = 0;
    read_ = (c & cr2::RD_WRN) != 0;
    if (!with_start) {
        next_byte();
        return;
    }
    reg(offsetof(R, CR2)).value &= ~cr2::START;
    flags_ |= isr::BUSY;
    record_.push_back({Event::Kind::Start, c, 0, read_, clock_.nanoseconds()});
    phase_ = Phase::Address;
    // The 7-bit address sits above bit 0 of SADD, so a field of 0xA0 means device 0x50.
    const uint8_t address7 = uint8_t((cr2::SADD.in(c) >> 1) & 0x7F);
    auto found = devices_.find(address7);
    current_ = found == devices_.end() ? nullptr : found->second;
    drive_start();
    const bool ack = current_ && current_->start(read_);
    drive_bits(uint8_t((address7 << 1) | (read_ ? 1 : 0)), 8);
    drive_bits(ack ? 0 : 1, 1);
    // Half a bit time for the start condition, eight address bits and the acknowledge.
    after(9.5, [this, ack] {
        if (!ack) {
            current_ = nullptr;
        }
        address_done();
    });
}

void I2c::address_done() {
    if (!current_) {
        // Nobody answered: the master stops the transfer by itself.
        record_.push_back({Event::Kind::Nack, 0, 0, read_, clock_.nanoseconds()});
        flags_ |= isr::NACKF;
        generate_stop();
        return;
    }
    next_byte();
}

void I2c::next_byte() {
    // A count of zero ends the chunk right after the address, which allows a pure presence check.
    if (done_ >= nbytes_) {
        chunk_done();
        return;
    }
    if (read_) {
        phase_ = Phase::Byte;
        const uint8_t byte = current_->read();
        // With RELOAD set more bytes will follow, so even the final byte of the chunk is
        // acknowledged.
        const bool last = done_ + 1 == nbytes_ && !(value(offsetof(R, CR2)) & cr2::RELOAD);
        drive_bits(byte, 8);
        // The master acknowledges every byte but the last of the transfer.
        drive_bits(last ? 1 : 0, 1);
        after(9, [this, byte] {
            rxdr_ = byte;
            record_.push_back({Event::Kind::Byte, 0, byte, true, clock_.nanoseconds()});
            ++done_;
            flags_ |= isr::RXNE;
            phase_ = Phase::WaitRx;
            // Done after RXNE is set, so the final byte and the end of the chunk are reported
            // together.
            if (done_ >= nbytes_) {
                chunk_done();
            }
        });
    } else {
        phase_ = Phase::WaitTx;
        flags_ |= isr::TXIS;
    }
}

void I2c::byte_done() {
    const bool ack = tx_ack_;
    record_.push_back({Event::Kind::Byte, 0, tx_byte_, false, clock_.nanoseconds()});
    ++done_;
    // A refused byte ends the transfer even if the chunk has bytes left.
    if (!ack) {
        record_.push_back({Event::Kind::Nack, 0, 0, false, clock_.nanoseconds()});
        flags_ |= isr::NACKF;
        generate_stop();
        return;
    }
    next_byte();
}

void I2c::chunk_done() {
    const uint32_t c = value(offsetof(R, CR2));
    // RELOAD is tested first, so AUTOEND has no effect while it is set.
    if (c & cr2::RELOAD) {
        flags_ |= isr::TCR;
        phase_ = Phase::Paused;
    } else if (c & cr2::AUTOEND) {
        generate_stop(); // a last byte read waits in RXDR meanwhile
    } else {
        flags_ |= isr::TC;
        phase_ = Phase::Paused;
    }
}

void I2c::generate_stop() {
    phase_ = Phase::Address; // busy until the stop is on the bus
    drive_stop();
    // Half a bit time matches the two quarter periods that drive_stop() uses.
    after(0.5, [this] {
        if (current_) {
            current_->stop();
        }
        current_ = nullptr;
        record_.push_back({Event::Kind::Stop, 0, 0, false, clock_.nanoseconds()});
        // RXNE and NACKF survive the stop, so firmware can still collect the last byte or see the
        // refusal.
        flags_ = (flags_ & ~(isr::BUSY | isr::TC | isr::TCR | isr::TXIS)) | isr::STOPF;
        phase_ = Phase::Idle;
    });
}

// --- The lines ---------------------------------------------------------------------------------

void I2c::drive_start() {
    // Edges may already be queued past the current time, so new ones start after them to keep the
    // line in order.
    const uint64_t now = std::max(clock_.nanoseconds(), line_ns_);
    const auto quarter = uint64_t(scl_period_ns() / 4);
    sda_.drive(now, true);
    scl_.drive(now, true);
    // SDA falling while SCL is high is the start condition.
    sda_.drive(now + quarter, false);
    scl_.drive(now + 2 * quarter, false);
    line_ns_ = now + 2 * quarter;
}

void I2c::drive_bits(uint32_t value, int bits) {
    // Most significant bit first; SDA changes while SCL is low.
    const double period = scl_period_ns();
    uint64_t at = std::max(clock_.nanoseconds(), line_ns_);
    for (int i = bits - 1; i >= 0; --i) {
        // With a 10 us period SDA settles at 2.5 us, SCL rises at 5 us and falls at 10 us.
        sda_.drive(at + uint64_t(period / 4), ((value >> i) & 1u) != 0);
        scl_.drive(at + uint64_t(period / 2), true);
        scl_.drive(at + uint64_t(period), false);
        at += uint64_t(period);
    }
    line_ns_ = at;
}

void I2c::drive_stop() {
    const uint64_t now = std::max(clock_.nanoseconds(), line_ns_);
    const auto quarter = uint64_t(scl_period_ns() / 4);
    sda_.drive(now, false);
    scl_.drive(now + quarter, true);
    // SDA rising while SCL is high is the stop condition, so SDA had to be pulled low first.
    sda_.drive(now + 2 * quarter, true);
    line_ns_ = now + 2 * quarter;
}

} // namespace sim
