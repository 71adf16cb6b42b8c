// GPDMA1 / LPDMA1: channels with their registers, reset, flags and interrupt lines. A channel
// started with EN moves BNDT bytes from SAR to DAR as a bus master: memory to memory at once
// beat by beat (SWREQ), otherwise one beat per request of the peripheral its REQSEL names,
// at that peripheral's rate. Half and full transfer set HTF and TCF; a beat nothing answers
// sets DTEF and stops the channel; a block size that is not a multiple of the data width
// sets USEF.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus_master.h"
#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "sim/models/irq_line.h"

namespace sim {

class Dma : public ChipBlock {
  public:
    // `lines` are the channels' interrupt lines, one per channel.
    Dma(const std::string& name, uint32_t size, Clock& clock, Cpu& cpu, BusMaster& master,
        const std::vector<uint32_t>& lines);
    ~Dma() override;

    uint32_t channels() const { return uint32_t(channels_.size()); }
    // A peripheral asks for one beat on its request line (REQSEL).
    void request(uint32_t line);
    // Beats moved by channel `n` since it was last started, for tests.
    uint64_t beats(uint32_t n) const { return channels_.at(n).beats; }

    void reset() override;

  private:
    struct Channel {
        std::unique_ptr<IrqLine> irq;
        uint32_t remaining = 0; // bytes
        uint32_t total = 0;
        uint32_t src = 0;
        uint32_t dst = 0;
        uint64_t beats = 0;
        Clock::EventId event = 0;
    };
    uint32_t offset(uint32_t n, uint32_t reg) const { return 0x50 + n * 0x80 + reg; }
    uint32_t value_of(uint32_t n, uint32_t reg) const { return value(offset(n, reg)); }
    void start(uint32_t n);
    void stop(uint32_t n);
    void beat(uint32_t n);
    void reset_channel(uint32_t n);
    void update_irq(uint32_t n);

    Clock& clock_;
    BusMaster& master_;
    std::vector<Channel> channels_;
};

} // namespace sim
