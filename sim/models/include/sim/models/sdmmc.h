// SDMMC1: the SD/MMC host controller and its internal DMA, in front of the card slot.
//
// A command takes its bits at the card clock (command, turnaround, response; a timeout after
// 64 clocks without a response). A data transfer moves blocks at the card clock and bus
// width (dual data rate halves the clocks), after the card's access time; a written block
// then keeps the card busy for its programming. The internal DMA moves blocks between the
// card and SRAM as a bus master, at no cost to the core; without it, register reads of up
// to one block go through the FIFO. (The DMA's beats fall inside the block's time on the
// card's bus, which is the slower of the two, so they add no time of their own.) The model records
// every command and data transfer, so tests can see what the driver asked for.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/bus_master.h"
#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "sim/parts/sd_card.h"

namespace sim {

class Sdmmc : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;

    struct Command {
        uint32_t index;
        uint32_t argument;
        bool answered;
        uint32_t card_clock_hz;
    };
    struct Transfer {
        uint32_t command; // the index of the command that started it
        uint32_t argument;
        uint32_t bytes; // DLENR
        uint32_t block_size;
        bool to_card;
        bool dma;
        uint32_t buffer; // IDMABASER (0 without the DMA)
        uint32_t card_clock_hz;
        uint32_t bus_width;
        bool ddr;
    };

    // `idma` is the internal DMA's master on the bus; `card` may be null (an empty slot).
    // `kernel_hz` is the controller's kernel clock; `raise_irq` makes the interrupt pending.
    Sdmmc(Clock& clock, BusMaster& idma, std::function<uint32_t()> kernel_hz,
          std::function<void()> raise_irq, parts::SdCard* card);
    ~Sdmmc() override;

    void reset() override;

    uint32_t card_clock_hz() const;
    uint32_t bus_width() const;
    bool ddr() const;
    const std::vector<Command>& commands() const { return commands_; }
    const std::vector<Transfer>& transfers() const { return transfers_; }
    // Device nanoseconds the data lines carried data (for throughput figures).
    uint64_t data_busy_ns() const { return data_busy_ns_; }

  private:
    void start_command(uint32_t cmdr);
    void finish_command(uint32_t cmdr, uint32_t argument);
    void start_data(uint32_t index, uint32_t argument);
    void schedule_block(uint64_t delay_ns);
    void next_block();
    void finish_data(uint32_t flags);
    void stop_data();
    void raise(uint32_t flags);
    void update_irq();
    uint32_t status();
    uint32_t read_fifo();
    uint64_t clocks_ns(uint64_t clocks) const;
    uint64_t block_ns(uint32_t block_size) const;
    bool dma_on() const;
    // One block between the card and memory by the internal DMA; false on a transfer error.
    bool dma_to_memory(uint32_t address, const std::vector<uint8_t>& block);
    bool dma_from_memory(uint32_t address, std::vector<uint8_t>& block);

    Clock& clock_;
    BusMaster& idma_;
    std::function<uint32_t()> kernel_hz_;
    std::function<void()> raise_irq_;
    parts::SdCard* card_;

    Clock::EventId command_event_ = 0;
    Clock::EventId data_event_ = 0;
    uint32_t pending_command_ = 0;

    // The data path.
    bool data_active_ = false;
    bool data_to_card_ = false;
    uint32_t data_block_size_ = 0;
    uint32_t data_remaining_ = 0;
    uint32_t data_offset_ = 0;
    bool first_block_ = true;
    uint64_t data_started_ns_ = 0;
    std::deque<uint32_t> fifo_;

    std::vector<Command> commands_;
    std::vector<Transfer> transfers_;
    uint64_t data_busy_ns_ = 0;
};

} // namespace sim
