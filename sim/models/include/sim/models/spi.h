// SPI as a master: CFG1/CFG2 take a new set-up only while SPE = 0; a master with software
// chip select and SSI low raises a mode fault; once started (CSTART), frames leave the
// 16-byte FIFO at the clock MBR divides the kernel clock by, each costing its bits of device
// time; TXP, TXC, EOT and OVR as the peripheral raises them. Bytes go to the device on the
// bus with the chip-select line's framing; SCK and MOSI are driven as the bits go.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "sim/models/signal.h"

namespace sim {

// A device on an SPI bus (receive side only: the bus is transmit-only here).
class SpiDevice {
  public:
    virtual ~SpiDevice() = default;
    virtual void select(bool selected) = 0;
    virtual void byte(uint8_t value) = 0;
};

// Records what reaches it: one transfer per chip-select window.
class SpiRecorder : public SpiDevice {
  public:
    void select(bool selected) override {
        if (selected) {
            transfers_.emplace_back();
        }
        selected_ = selected;
    }
    void byte(uint8_t value) override {
        if (selected_ && !transfers_.empty()) {
            transfers_.back().push_back(value);
        } else {
            ++unselected_;
        }
    }
    const std::vector<std::vector<uint8_t>>& transfers() const { return transfers_; }
    uint64_t unselected_bytes() const { return unselected_; }

  private:
    bool selected_ = false;
    std::vector<std::vector<uint8_t>> transfers_;
    uint64_t unselected_ = 0;
};

class Spi : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;

    Spi(const std::string& name, Clock& clock, std::function<uint32_t()> kernel_hz);
    ~Spi() override;

    void attach(SpiDevice& device) { device_ = &device; }
    // The chip-select line (a GPIO the driver drives): low selects the device.
    void chip_select(bool level);

    Signal& sck() { return sck_; }
    Signal& mosi() { return mosi_; }
    Signal& cs() { return cs_; }
    uint64_t frames_sent() const { return frames_; }

    void reset() override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;

  private:
    uint32_t status() const;
    void write_data(uint32_t value, uint32_t size);
    void start_next();
    double bit_ns() const;

    Clock& clock_;
    std::function<uint32_t()> kernel_hz_;
    SpiDevice* device_ = nullptr;
    std::deque<uint8_t> fifo_;
    bool shifting_ = false;
    bool started_ = false;
    bool sent_since_start_ = false;
    Clock::EventId event_ = 0;
    uint32_t flags_ = 0; // EOT OVR MODF
    uint32_t count_ = 0; // frames of the current TSIZE
    uint64_t frames_ = 0;
    uint64_t line_ns_ = 0;
    Signal sck_;
    Signal mosi_;
    Signal cs_;
};

} // namespace sim
