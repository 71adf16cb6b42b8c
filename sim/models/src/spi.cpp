#include "sim/models/spi.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "stm32u5/spi.h"

namespace sim {

namespace {
using R = stm32u5::spi::Registers;
namespace cr1 = stm32u5::spi::cr1;
namespace cr2 = stm32u5::spi::cr2;
namespace cfg1 = stm32u5::spi::cfg1;
namespace cfg2 = stm32u5::spi::cfg2;
namespace sr = stm32u5::spi::sr;
namespace ifcr = stm32u5::spi::ifcr;
} // namespace

Spi::Spi(const std::string& name, Clock& clock, std::function<uint32_t()> kernel_hz)
    : ChipBlock(name, kSize), clock_(clock), kernel_hz_(std::move(kernel_hz)), sck_(name + ".sck"),
      mosi_(name + ".mosi"), cs_(name + ".cs") {
    add({.name = "CR1", .offset = offsetof(R, CR1), .on_write = [this](uint32_t o, uint32_t n) {
             uint32_t& c = reg(offsetof(R, CR1)).value;
             const uint32_t c2 = value(offsetof(R, CFG2));
             if ((n & cr1::SPE) && !(o & cr1::SPE) && (c2 & cfg2::MASTER) && (c2 & cfg2::SSM) &&
                 !(n & cr1::SSI)) {
                 // A master whose internal slave select says another master drives the bus.
                 flags_ |= sr::MODF;
                 c &= ~(cr1::SPE | cr1::CSTART);
                 reg(offsetof(R, CFG2)).value &= ~cfg2::MASTER;
                 return;
             }
             if (!(n & cr1::SPE)) {
                 if (event_) {
                     clock_.cancel(event_);
                     event_ = 0;
                 }
                 fifo_.clear();
                 shifting_ = false;
                 started_ = false;
                 c &= ~cr1::CSTART;
                 return;
             }
             if ((n & cr1::CSTART) && !started_) {
                 started_ = true;
                 count_ = 0;
                 start_next();
             }
         }});
    add({.name = "CR2", .offset = offsetof(R, CR2), .writable = 0xFFFF});
    // The set-up registers only change while the peripheral is disabled.
    auto while_disabled = [this](uint32_t offset) {
        return [this, offset](uint32_t o, uint32_t) {
            if (value(offsetof(R, CR1)) & cr1::SPE) {
                reg(offset).value = o;
            }
        };
    };
    add({.name = "CFG1",
         .offset = offsetof(R, CFG1),
         .reset_value = 0x00070007,
         .on_write = while_disabled(offsetof(R, CFG1))});
    add({.name = "CFG2",
         .offset = offsetof(R, CFG2),
         .on_write = while_disabled(offsetof(R, CFG2))});
    add({.name = "IER", .offset = offsetof(R, IER), .writable = 0x3FF});
    add({.name = "SR",
         .offset = offsetof(R, SR),
         .reset_value = 0x00001002,
         .writable = 0,
         .on_read = [this](uint32_t) { return status(); }});
    add({.name = "IFCR", .offset = offsetof(R, IFCR), .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, IFCR)).value = 0;
             if (n & ifcr::EOTC) {
                 flags_ &= ~(sr::EOT | sr::TXTF);
             }
             if (n & ifcr::OVRC) {
                 flags_ &= ~sr::OVR;
             }
             if (n & ifcr::MODFC) {
                 flags_ &= ~sr::MODF;
             }
         }});
    add({.name = "AUTOCR", .offset = offsetof(R, AUTOCR)});
    add({.name = "TXDR", .offset = offsetof(R, TXDR)});
    add({.name = "RXDR", .offset = offsetof(R, RXDR), .writable = 0});
    add({.name = "CRCPOLY", .offset = offsetof(R, CRCPOLY), .reset_value = 0x107});
    add({.name = "TXCRC", .offset = offsetof(R, TXCRC), .writable = 0});
    add({.name = "RXCRC", .offset = offsetof(R, RXCRC), .writable = 0});
    add({.name = "UDRDR", .offset = offsetof(R, UDRDR)});
}

Spi::~Spi() {
    if (event_) {
        clock_.cancel(event_);
    }
}

void Spi::reset() {
    RegisterBlock::reset();
    if (event_) {
        clock_.cancel(event_);
        event_ = 0;
    }
    fifo_.clear();
    shifting_ = started_ = false;
    flags_ = 0;
}

double Spi::bit_ns() const {
    const uint32_t hz = kernel_hz_ ? kernel_hz_() : 0;
    if (hz == 0) {
        return 0;
    }
    const uint32_t mbr = cfg1::MBR.in(value(offsetof(R, CFG1)));
    return 1e9 * double(2u << mbr) / hz;
}

uint32_t Spi::status() const {
    uint32_t s = flags_;
    const uint32_t packet = cfg1::FTHLV.in(value(offsetof(R, CFG1))) + 1;
    if ((value(offsetof(R, CR1)) & cr1::SPE) && stm32u5::spi::FifoBytes - fifo_.size() >= packet) {
        s |= sr::TXP;
    }
    // TXC: nothing left to send and the last frame is out (also when the peripheral is off).
    if (fifo_.empty() && !shifting_) {
        s |= sr::TXC;
    }
    const uint32_t tsize = cr2::TSIZE.in(value(offsetof(R, CR2)));
    return s | (uint32_t(tsize ? (tsize - std::min(count_, tsize)) : 0) << 16);
}

void Spi::write(uint32_t offset, uint32_t value, uint32_t size) {
    // Data writes are packed: each byte written is one frame of up to eight bits.
    if (offset == offsetof(R, TXDR) && clocked()) {
        write_data(value, size);
        return;
    }
    ChipBlock::write(offset, value, size);
}

void Spi::write_data(uint32_t data, uint32_t size) {
    if (!(value(offsetof(R, CR1)) & cr1::SPE)) {
        return;
    }
    for (uint32_t i = 0; i < size; ++i) {
        if (fifo_.size() >= stm32u5::spi::FifoBytes) {
            return; // no room: the data is lost
        }
        fifo_.push_back(uint8_t(data >> (8 * i)));
    }
    start_next();
}

void Spi::start_next() {
    const double bit = bit_ns();
    if (shifting_ || fifo_.empty() || !started_ || bit <= 0) {
        return;
    }
    const uint8_t byte = fifo_.front();
    fifo_.pop_front();
    shifting_ = true;
    const uint32_t c2 = value(offsetof(R, CFG2));
    const uint32_t bits = cfg1::DSIZE.in(value(offsetof(R, CFG1))) + 1;
    const bool lsb_first = c2 & cfg2::LSBFRST;
    const bool idle_high = c2 & cfg2::CPOL;
    // CPHA 0: each bit is set up before the leading edge, which samples it; CPHA 1: it
    // changes on the leading edge and the trailing edge samples it.
    const bool sampled_on_trailing = c2 & cfg2::CPHA;
    uint64_t at = std::max(clock_.nanoseconds(), line_ns_);
    for (uint32_t i = 0; i < std::min(bits, 8u); ++i) {
        const uint32_t index = lsb_first ? i : 7 - i;
        const uint64_t leading = at + uint64_t(std::llround(bit / 2));
        mosi_.drive(sampled_on_trailing ? leading : at, ((byte >> index) & 1u) != 0);
        sck_.drive(leading, !idle_high);
        sck_.drive(at + uint64_t(std::llround(bit)), idle_high);
        at += uint64_t(std::llround(bit));
    }
    line_ns_ = at;
    event_ = clock_.schedule_at_ns(
        at,
        [this, byte] {
            event_ = 0;
            shifting_ = false;
            ++frames_;
            ++count_;
            if (device_) {
                device_->byte(byte);
            }
            const uint32_t tsize = cr2::TSIZE.in(value(offsetof(R, CR2)));
            if (tsize && count_ >= tsize) {
                flags_ |= sr::EOT | sr::TXTF;
            }
            start_next();
        },
        std::string(name()) + " frame");
}

void Spi::chip_select(bool level) {
    cs_.drive(std::max(clock_.nanoseconds(), cs_.last_change_ns()), level);
    if (device_) {
        device_->select(!level);
    }
}

} // namespace sim
