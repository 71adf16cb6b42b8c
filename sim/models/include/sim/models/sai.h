// SAI1: block A as a master transmitter. Enabled, it runs frames at the kernel clock divided
// by 256 x MCKDIV (MCKDIV 0 divides by 1), emptying its FIFO by one word per slot; with DMA
// requests on, it asks the DMA for a word each time the FIFO has room (request line SAI1_A).
// SAIEN reads back 0 once the block has stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/clock.h"
#include "sim/models/chip_block.h"

namespace sim {

class Sai : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;

    Sai(const std::string& name, Clock& clock, std::function<uint32_t()> kernel_hz,
        std::function<void()> dma_request);
    ~Sai() override;

    // Frames per second block A runs at as programmed now (0 when it cannot run).
    double frame_rate() const;
    uint64_t words_played() const { return played_; }
    uint64_t underruns() const { return underruns_; }
    // A fault: block A never stops, SAIEN keeps reading 1.
    void never_stop() { never_stops_ = true; }

    void reset() override;

  private:
    void schedule_slot();
    void slot();

    Clock& clock_;
    std::function<uint32_t()> kernel_hz_;
    std::function<void()> dma_request_;
    uint32_t fifo_ = 0; // words waiting
    uint64_t played_ = 0;
    uint64_t underruns_ = 0;
    bool never_stops_ = false;
    Clock::EventId event_ = 0;
};

} // namespace sim
