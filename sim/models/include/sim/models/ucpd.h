// UCPD1: the USB Type-C and Power Delivery interface of the chip, with the CC lines of the
// board's USB-C port behind it. The Type-C detectors report the far end's advertisement
// (TYPEC_VSTATE_CCx, a TYPECEVTx event when a detector starts and whenever its line changes);
// the PHY sends and receives PD packets on the selected CC line as biphase-mark edges over
// device time (traced as ucpd1.cc1 / ucpd1.cc2), with the ordered sets, 4b5b symbols and the
// message CRC done in hardware: bytes move one at a time through TXDR / RXDR, each as a DMA
// request (GPDMA1 requests 90 and 91) when TXDMAEN / RXDMAEN are set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "sim/models/irq_line.h"
#include "sim/models/signal.h"
#include "sim/parts/usb_pd_source.h"
#include "sim/parts/usb_pd_wire.h"

namespace sim {

class Ucpd : public ChipBlock {
  public:
    using DmaRequest = std::function<void(uint32_t request_line)>;

    Ucpd(const std::string& name, Clock& clock, Cpu& cpu, uint32_t irq, DmaRequest dma_request);
    ~Ucpd() override;

    // The source plugged into the port (attached now); none leaves the CC lines open.
    void attach_partner(parts::UsbPdSource& partner);
    // The source is unplugged (detached now): the CC lines are open.
    void detach_partner();
    parts::UsbPdSource* partner() const { return partner_; }

    Signal& cc1() { return cc_[0]; }
    Signal& cc2() { return cc_[1]; }

    // Packets the PHY sent and received, for tests: direction, ordered set, bytes, end time.
    struct Packet {
        bool sent; // by the chip
        parts::PdOrderedSet set;
        std::vector<uint8_t> bytes;
        uint64_t end_ns;
    };
    const std::vector<Packet>& packets() const { return packets_; }

    void reset() override;

  private:
    // A packet of the far end whose ordered set the PHY detected: its bytes are coming.
    struct Reception {
        std::vector<uint8_t> bytes;
        size_t next = 0;
        uint64_t end_ns = 0;
        Clock::EventId event = 0;
    };
    struct Transmission {
        bool hard_reset = false;
        uint32_t size = 0;
        std::vector<uint8_t> bytes;
        uint64_t start_ns = 0;
        uint64_t end_ns = 0;
        Clock::EventId event = 0;
        Clock::EventId byte_event = 0;
    };

    uint32_t cr() const;
    bool enabled() const;
    bool detector_active(uint8_t line) const;
    // Whether the PHY listens on CC `line` (1 or 2).
    bool listening(uint8_t line) const;
    uint8_t vstate(uint8_t line) const;
    uint8_t cc_level(uint8_t line) const;
    void set_flags(uint32_t flags);
    void update_irq();
    void update_detectors();
    void typec_event(uint8_t line);

    // The far end puts a packet on its line; returns its end.
    uint64_t partner_sends(parts::PdOrderedSet set, std::span<const uint8_t> message);
    void draw(uint8_t line, const std::vector<bool>& bits, uint64_t start_ns);
    void detect(parts::PdOrderedSet set, std::vector<uint8_t> bytes, uint8_t line, uint64_t end_ns);
    void reception_step();
    void abort_reception();
    void start_transmission(bool hard_reset);
    void request_tx_byte();
    void transmission_end();
    void schedule_partner();
    void cancel(Clock::EventId& event);

    Clock& clock_;
    IrqLine irq_;
    DmaRequest dma_request_;
    parts::UsbPdSource* partner_ = nullptr;
    Signal cc_[2];
    uint32_t status_ = 0; // SR's flags (the voltage states are computed on read)
    uint8_t rx_byte_ = 0;
    uint64_t wire_free_ns_ = 0; // no packet on the wire from here on (after the inter-frame gap)
    std::optional<Reception> rx_;
    uint64_t partner_start_ns_ = 0; // the far end's last packet on the wire
    uint64_t partner_end_ns_ = 0;
    std::vector<Clock::EventId> incoming_; // ordered-set detections still to come
    std::optional<Transmission> tx_;
    // Packets of the far end waiting for the chip's transmission to be drawn first.
    struct Deferred {
        uint8_t line;
        std::vector<bool> bits;
        uint64_t start_ns;
    };
    std::vector<Deferred> deferred_;
    Clock::EventId detector_event_[2] = {0, 0};
    bool detector_on_[2] = {false, false};
    Clock::EventId partner_event_ = 0;
    std::vector<Packet> packets_;
};

} // namespace sim
