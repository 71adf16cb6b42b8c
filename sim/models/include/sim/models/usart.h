// USART/UART in FIFO mode: frames take their time on the TX and RX lines at the rate BRR,
// PRESC and OVER8 give from the kernel clock; 8-frame FIFOs with thresholds; TEACK/REACK
// follow TE/RE after a short delay; automatic baud-rate detection in its four modes on the
// first character; parity, framing, noise and overrun errors; CTS flow control; the
// interrupt request as the enabled flags say.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "sim/models/irq_line.h"
#include "sim/models/signal.h"
#include "sim/models/uart_line.h"

namespace sim {

class Usart : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kAcknowledgeNs = 1000; // TE/RE to TEACK/REACK

    // `kernel_hz` is the port's kernel clock as RCC selects it now.
    Usart(const std::string& name, Clock& clock, Cpu& cpu, uint32_t irq,
          std::function<uint32_t()> kernel_hz);
    ~Usart() override;

    Signal& tx_line() { return tx_; }
    Signal& rx_line() { return rx_; }
    // The CTS input: true when the peer is ready to receive (the line is low).
    void set_cts(bool ready);
    LineNoise& tx_noise() { return tx_noise_; }

    // The receiver is enabled and acknowledged: frames on RX are taken.
    bool receiving() const;
    // The frame format as programmed now (bit_ns 0 when the port cannot run).
    UartFormat format() const;
    double baud() const;

    // What went over the lines, for tests.
    const std::vector<uint16_t>& sent() const { return sent_; }
    const std::vector<UartChar>& received() const { return received_; }
    // What the transmitter still holds: the frame on the line and the FIFO.
    std::vector<uint16_t> in_flight() const;

    void reset() override;
    uint32_t read(uint32_t offset, uint32_t size) override;

  private:
    uint32_t status() const;
    uint32_t fifo_depth() const;
    void write_cr1(uint32_t old_value, uint32_t new_value);
    void write_request(uint32_t bits);
    void write_data(uint32_t value);
    uint32_t read_data();
    void start_next_frame();
    void frame_sent();
    void receive(const UartChar& c);
    void abr_start();
    void abr_look();
    void abr_finish(uint64_t start_ns, uint64_t end_ns, uint32_t bits, bool error);
    void update_irq();
    bool enabled(uint32_t cr1_bit) const;
    std::string name_string() const { return std::string(name()); }

    Clock& clock_;
    std::function<uint32_t()> kernel_hz_;
    IrqLine irq_;
    Signal tx_;
    Signal rx_;
    UartReceiver receiver_;
    LineNoise tx_noise_;
    bool cts_ready_ = true;

    std::deque<uint16_t> tx_fifo_;
    std::deque<UartChar> rx_fifo_;
    bool transmitting_ = false;
    Clock::EventId tx_event_ = 0;
    Clock::EventId ack_event_ = 0;
    uint32_t flags_ = 0; // sticky ISR flags: PE FE NE ORE TC ABRE ABRF TEACK REACK

    // Automatic baud-rate detection in progress: start bits are looked for from this time.
    bool abr_active_ = false;
    uint64_t abr_from_ns_ = 0;
    Clock::EventId abr_event_ = 0;

    // A poll of ISR that saw no change since the last one.
    bool polling_ = false;
    uint32_t last_status_ = 0;

    std::vector<uint16_t> sent_;
    std::vector<UartChar> received_;
};

} // namespace sim
