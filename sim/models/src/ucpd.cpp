/*
 * Simulates the STM32U5 USB Type-C and Power Delivery port as a register block driven by a
 * simulated clock. Register writes start detectors and transmissions, and scheduled events later
 * finish them and raise bits in status_, from which the interrupt level is derived. A message
 * being sent asks for its bytes through TXDR while the wire is reserved, then reaches the partner
 * when its end event fires. Packets from the partner travel the other way: the ordered set is
 * detected first, then bytes appear in RXDR one at a time. Both directions reserve the wire
 * through wire_free_ns_, so packets follow each other with a gap.
 */
#include "sim/models/ucpd.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "stm32u5/dma.h"
#include "stm32u5/ucpd.h"

namespace sim {

namespace {
using R = stm32u5::ucpd::Registers;
namespace cfgr1 = stm32u5::ucpd::cfgr1;
namespace cr = stm32u5::ucpd::cr;
namespace sr = stm32u5::ucpd::sr;
namespace rxordseten = stm32u5::ucpd::rxordseten;
using parts::kPdUnitIntervalNs;
using parts::PdOrderedSet;

constexpr uint64_t kInterFrameGapNs = 25'000; // tInterFrameGap
constexpr uint64_t kDetectorNs = 120'000;     // a Type-C detector's first reading
// 64 preamble bits, then an ordered set of four 5-bit symbols: 84 bits before the first data byte.
constexpr uint32_t kPreambleAndSetBits = 64 + 20;
// On the wire a byte is two 4b5b symbols of 5 bits each.
constexpr uint32_t kByteBits = 10;
// Four CRC bytes at 10 bits each, then the 5-bit end-of-packet symbol.
constexpr uint32_t kCrcAndEopBits = 40 + 5;
constexpr uint32_t kImrBits = 0x0010DF7F;
constexpr uint32_t kCrBits = 0x0037EFFF;
constexpr uint32_t kMaxPayload = 30; // header and seven objects

uint64_t bits_ns(uint64_t bits) {
    return bits * kPdUnitIntervalNs;
}
} // namespace

Ucpd::Ucpd(const std::string& name, Clock& clock, Cpu& cpu, uint32_t irq, DmaRequest dma_request)
    : ChipBlock(name, 0x400), clock_(clock), irq_(clock, cpu, irq),
      dma_request_(std::move(dma_request)), cc_{Signal("cc1", false), Signal("cc2", false)} {
    add({.name = "CFGR1",
         .offset = offsetof(R, CFGR1),
         .writable = 0xFFFEFFFF,
         .on_write = [this](uint32_t old_value, uint32_t value) {
             // Only the change from on to off drops a reception; other CFGR1 writes must leave a
             // running one alone.
             if ((old_value & cfgr1::UCPDEN) && !(value & cfgr1::UCPDEN)) {
                 abort_reception();
             }
             update_detectors();
         }});
    add({.name = "CFGR2", .offset = offsetof(R, CFGR2), .writable = 0x0000010F});
    add({.name = "CFGR3", .offset = offsetof(R, CFGR3)});
    add({.name = "CR",
         .offset = offsetof(R, CR),
         .writable = kCrBits,
         .on_write = [this](uint32_t old_value, uint32_t value) {
             // The two send bits are commands, so they are cleared in the stored register and read
             // back as 0. The tests below use the written value, which still holds them.
             uint32_t& stored = reg(offsetof(R, CR)).value;
             stored &= ~(cr::TXSEND | cr::TXHRST);
             if ((old_value & cr::PHYRXEN) && !(value & cr::PHYRXEN)) {
                 abort_reception();
             }
             update_detectors();
             // A hard reset wins when both bits are written together.
             if (value & cr::TXHRST) {
                 start_transmission(true);
             } else if (value & cr::TXSEND) {
                 start_transmission(false);
             }
         }});
    add({.name = "IMR",
         .offset = offsetof(R, IMR),
         .writable = kImrBits,
         .on_write = [this](uint32_t, uint32_t) { update_irq(); }});
    // The voltage states are computed at each read from the partner's present level and are not
    // kept in status_, so they need no event to stay current.
    add({.name = "SR", .offset = offsetof(R, SR), .writable = 0, .on_read = [this](uint32_t) {
             return status_ | sr::TYPEC_VSTATE_CC1.of(vstate(1)) |
                    sr::TYPEC_VSTATE_CC2.of(vstate(2));
         }});
    add({.name = "ICR",
         .offset = offsetof(R, ICR),
         .writable = stm32u5::ucpd::icr::Writable,
         .on_write = [this](uint32_t, uint32_t value) {
             // ICR holds nothing itself: a 1 clears the status bit at the same position, and the
             // register reads back as 0.
             reg(offsetof(R, ICR)).value = 0;
             status_ &= ~value;
             update_irq();
         }});
    add({.name = "TX_ORDSETR", .offset = offsetof(R, TX_ORDSETR), .writable = 0x000FFFFF});
    add({.name = "TX_PAYSZR", .offset = offsetof(R, TX_PAYSZR), .writable = 0x000003FF});
    add({.name = "TXDR",
         .offset = offsetof(R, TXDR),
         .writable = 0xFF,
         .on_write = [this](uint32_t, uint32_t value) {
             if (!tx_ || tx_->hard_reset || tx_->bytes.size() >= tx_->size) {
                 note_violation("TXDR written with no byte asked for (TXIS clear)");
                 return;
             }
             tx_->bytes.push_back(uint8_t(value));
             // Taking a byte withdraws the request. The next one follows a byte time later, 10
             // bits, and none follows the last byte, so TXIS then stays clear until another packet
             // starts.
             status_ &= ~sr::TXIS;
             update_irq();
             if (tx_->bytes.size() < tx_->size) {
                 tx_->byte_event = clock_.schedule_at_ns(
                     clock_.nanoseconds() + bits_ns(kByteBits),
                     [this] {
                         tx_->byte_event = 0;
                         request_tx_byte();
                     },
                     "UCPD1 TX byte");
             }
         }});
    add({.name = "RX_ORDSETR", .offset = offsetof(R, RX_ORDSETR), .writable = 0});
    add({.name = "RX_PAYSZR", .offset = offsetof(R, RX_PAYSZR), .writable = 0});
    // Reading takes the byte by clearing RXNE, but rx_byte_ keeps its value, so a second read
    // returns the same byte until the next one arrives.
    add({.name = "RXDR", .offset = offsetof(R, RXDR), .writable = 0, .on_read = [this](uint32_t) {
             status_ &= ~sr::RXNE;
             update_irq();
             return uint32_t(rx_byte_);
         }});
    add({.name = "RX_ORDEXTR1", .offset = offsetof(R, RX_ORDEXTR1), .writable = 0x000FFFFF});
    add({.name = "RX_ORDEXTR2", .offset = offsetof(R, RX_ORDEXTR2), .writable = 0x000FFFFF});
}

Ucpd::~Ucpd() {
    // The pending callbacks hold this object's pointer, so they have to be cancelled before it
    // goes. A reset alone leaves partner_event_ in place, because the partner stays attached
    // through it.
    reset();
    cancel(partner_event_);
}

// An id of 0 means no event is pending. Callbacks that own a single id set it to 0 as they start,
// so a later cancel does not touch an event that has already fired.
void Ucpd::cancel(Clock::EventId& event) {
    if (event) {
        clock_.cancel(event);
        event = 0;
    }
}

void Ucpd::reset() {
    RegisterBlock::reset();
    abort_reception();
    for (Clock::EventId& id : incoming_) {
        cancel(id);
    }
    incoming_.clear();
    if (tx_) {
        cancel(tx_->event);
        cancel(tx_->byte_event);
        tx_.reset();
    }
    for (int i = 0; i < 2; ++i) {
        cancel(detector_event_[i]);
        detector_on_[i] = false;
    }
    status_ = 0;
    update_irq();
}

uint32_t Ucpd::cr() const {
    return value(offsetof(R, CR));
}

bool Ucpd::enabled() const {
    return (value(offsetof(R, CFGR1)) & cfgr1::UCPDEN) != 0;
}

bool Ucpd::detector_active(uint8_t line) const {
    const uint32_t c = cr();
    const uint32_t disabled = line == 1 ? cr::CC1TCDIS : cr::CC2TCDIS;
    return enabled() && (cr::CCENABLE.in(c)&line) && !(c & disabled);
}

bool Ucpd::listening(uint8_t line) const {
    const uint32_t c = cr();
    return enabled() && (c & cr::PHYRXEN) && uint8_t((c & cr::PHYCCSEL) ? 2 : 1) == line;
}

// What the line's comparators read while its CC line is enabled.
uint8_t Ucpd::vstate(uint8_t line) const {
    return enabled() && (cr::CCENABLE.in(cr()) & line) ? cc_level(line) : 0;
}

uint8_t Ucpd::cc_level(uint8_t line) const {
    return partner_ ? partner_->cc_state(line) : 0;
}

void Ucpd::set_flags(uint32_t flags) {
    status_ |= flags;
    update_irq();
}

void Ucpd::update_irq() {
    // SR and IMR share bit positions, so a plain AND picks the enabled causes. The level has to be
    // worked out again after each change to status_ or IMR.
    irq_.set((status_ & value(offsetof(R, IMR)) & kImrBits) != 0);
}

// A detector that starts reports its first reading as an event; one that stops forgets it.
void Ucpd::update_detectors() {
    for (uint8_t line = 1; line <= 2; ++line) {
        const bool on = detector_active(line);
        // Register writes call this often, so detector_on_ holds the last state and a running
        // detector is not restarted. A CR write 50 us after the start still leaves the first
        // reading at 120 us.
        if (on && !detector_on_[line - 1]) {
            // An event can still be pending here when attaching or detaching a partner has cleared
            // detector_on_ to force a new reading.
            cancel(detector_event_[line - 1]);
            detector_event_[line - 1] = clock_.schedule_at_ns(
                clock_.nanoseconds() + kDetectorNs,
                [this, line] {
                    detector_event_[line - 1] = 0;
                    typec_event(line);
                },
                "UCPD1 Type-C detector");
        } else if (!on) {
            cancel(detector_event_[line - 1]);
        }
        detector_on_[line - 1] = on;
    }
}

void Ucpd::typec_event(uint8_t line) {
    if (detector_active(line)) {
        set_flags(line == 1 ? sr::TYPECEVT1 : sr::TYPECEVT2);
    }
}

void Ucpd::attach_partner(parts::UsbPdSource& partner) {
    // The partner is kept by pointer and not owned, so it has to outlive the attachment.
    partner_ = &partner;
    partner.connect([this](PdOrderedSet set, std::span<const uint8_t> message) {
        return partner_sends(set, message);
    });
    partner.attach(clock_.nanoseconds());
    // The detectors that run see the line change.
    detector_on_[0] = detector_on_[1] = false;
    update_detectors();
    schedule_partner();
}

void Ucpd::detach_partner() {
    if (!partner_) {
        return;
    }
    partner_->detach(clock_.nanoseconds());
    partner_->connect(nullptr);
    partner_ = nullptr;
    // The event's callback uses partner_ without a check, so it must not outlive the attachment.
    cancel(partner_event_);
    detector_on_[0] = detector_on_[1] = false;
    update_detectors();
}

// Keeps one event for the partner's next deadline. Call it again whenever the partner's state may
// have moved that deadline; a deadline already past is served at the present time.
void Ucpd::schedule_partner() {
    cancel(partner_event_);
    if (!partner_) {
        return;
    }
    if (const auto deadline = partner_->next_deadline()) {
        partner_event_ = clock_.schedule_at_ns(
            std::max(*deadline, clock_.nanoseconds()),
            [this] {
                partner_event_ = 0;
                partner_->advance(clock_.nanoseconds());
                schedule_partner();
            },
            "USB-PD source");
    }
}

void Ucpd::draw(uint8_t line, const std::vector<bool>& bits, uint64_t start_ns) {
    Signal& wire = cc_[line - 1];
    wire.forget_before(start_ns);
    for (const auto& [ns, level] : parts::pd_bmc_edges(bits, start_ns)) {
        wire.drive(ns, level);
    }
}

uint64_t Ucpd::partner_sends(PdOrderedSet set, std::span<const uint8_t> message) {
    const uint64_t now = clock_.nanoseconds();
    // With the wire free at 1,025,000 ns and the time at 1,000,000 ns, the packet starts at
    // 1,025,000 ns. The end returned to the partner includes this wait.
    const uint64_t start = std::max(now, wire_free_ns_);
    std::vector<bool> bits = parts::pd_line_bits(set, message);
    const uint64_t end = start + bits_ns(bits.size() + 1);
    wire_free_ns_ = end + kInterFrameGapNs;
    partner_start_ns_ = start;
    partner_end_ns_ = end;
    const uint8_t line = partner_->config().cc_line;
    packets_.push_back({false, set, {message.begin(), message.end()}, end});
    // Our own packet is drawn only when it ends, as its bytes are still arriving. The partner's
    // packet starts after it, so its edges wait here and go on the wire in time order.
    if (tx_) {
        deferred_.push_back({line, std::move(bits), start});
    } else {
        draw(line, bits, start);
    }
    // The PHY knows the packet once its ordered set has gone by.
    std::erase_if(incoming_, [this](Clock::EventId id) { return !clock_.pending(id); });
    // The message is only a view of the partner's buffer, so the callback carries its own copy of
    // the bytes.
    incoming_.push_back(clock_.schedule_at_ns(
        start + bits_ns(kPreambleAndSetBits),
        [this, set, bytes = std::vector<uint8_t>(message.begin(), message.end()), line, end] {
            detect(set, bytes, line, end);
        },
        "UCPD1 ordered set"));
    return end;
}

void Ucpd::detect(PdOrderedSet set, std::vector<uint8_t> bytes, uint8_t line, uint64_t end_ns) {
    // Whether a packet is heard is settled at this moment: enabling the receiver after the ordered
    // set has passed does not pick up the rest.
    if (!listening(line)) {
        return; // the packet goes by unheard
    }
    const uint32_t wanted = cfgr1::RXORDSETEN.in(value(offsetof(R, CFGR1)));
    if (set == PdOrderedSet::HardReset) {
        if (wanted & rxordseten::HardReset) {
            abort_reception();
            set_flags(sr::RXHRSTDET);
        }
        return;
    }
    if (!(wanted & rxordseten::Sop)) {
        return;
    }
    // A reception still running gives way to the new packet without an RXMSGEND of its own.
    abort_reception();
    reg(offsetof(R, RX_ORDSETR)).value = 0; // SOP
    set_flags(sr::RXORDDET);
    rx_ = Reception{.bytes = std::move(bytes), .end_ns = end_ns};
    rx_->event = clock_.schedule_at_ns(
        clock_.nanoseconds() + bits_ns(kByteBits),
        [this] {
            rx_->event = 0;
            reception_step();
        },
        "UCPD1 RX byte");
}

void Ucpd::reception_step() {
    Reception& rx = *rx_;
    // This step also runs once after the last byte, at the packet's end. A 2-byte message gives
    // bytes at 10 and 20 bit times after the ordered set, and the third call closes it once the
    // CRC and end symbol have gone by.
    if (rx.next == rx.bytes.size()) {
        // rx refers into rx_, so the size has to be taken before the reset below.
        reg(offsetof(R, RX_PAYSZR)).value = uint32_t(rx.bytes.size());
        rx_.reset();
        set_flags(sr::RXMSGEND);
        return;
    }
    // No interrupt update is needed here, since set_flags follows and evaluates both bits. The new
    // byte replaces the unread one.
    if (status_ & sr::RXNE) {
        status_ |= sr::RXOVR; // the byte before was never read
    }
    rx_byte_ = rx.bytes[rx.next++];
    set_flags(sr::RXNE);
    const uint64_t next =
        rx.next == rx.bytes.size() ? rx.end_ns : clock_.nanoseconds() + bits_ns(kByteBits);
    rx.event = clock_.schedule_at_ns(
        next,
        [this] {
            rx_->event = 0;
            reception_step();
        },
        "UCPD1 RX byte");
    if (value(offsetof(R, CFGR1)) & cfgr1::RXDMAEN) {
        dma_request_(stm32u5::dma::request::UCPD1_RX);
    }
}

// Ends the byte events but leaves the flags and the last byte as they are, so software can still
// read and clear them.
void Ucpd::abort_reception() {
    if (rx_) {
        cancel(rx_->event);
        rx_.reset();
    }
}

void Ucpd::start_transmission(bool hard_reset) {
    if (!enabled()) {
        note_violation(std::string(hard_reset ? "TXHRST" : "TXSEND") +
                       " set with the interface off (CFGR1.UCPDEN clear)");
        return;
    }
    const uint64_t now = clock_.nanoseconds();
    // The second test covers a partner packet on the wire even when this port is not receiving it,
    // for example before its ordered set has passed.
    const bool receiving = rx_ || (now >= partner_start_ns_ && now < partner_end_ns_);
    // A message is discarded if either side is sending; a hard reset is discarded only when a
    // transmission of ours is already running.
    if (tx_ || (receiving && !hard_reset)) {
        set_flags(hard_reset ? sr::HRSTDISC : sr::TXMSGDISC);
        return;
    }
    Transmission t{.hard_reset = hard_reset};
    uint64_t bits = kPreambleAndSetBits;
    if (!hard_reset) {
        if (cr::TXMODE.in(cr()) != 0) {
            throw ModelError(std::string(name()) +
                             ": only packets (CR.TXMODE 0) are modelled, not cable reset or BIST");
        }
        const uint32_t set = value(offsetof(R, TX_ORDSETR));
        if (set != stm32u5::ucpd::ordered_set::Sop) {
            char text[120];
            std::snprintf(text, sizeof text,
                          "%s: TX_ORDSETR 0x%05X is not SOP, the only packets the port's "
                          "partner takes",
                          std::string(name()).c_str(), unsigned(set));
            throw ModelError(text);
        }
        t.size = value(offsetof(R, TX_PAYSZR));
        if (t.size < 2 || t.size > kMaxPayload) {
            throw ModelError(std::string(name()) + ": TX_PAYSZR " + std::to_string(t.size) +
                             " is not the size of a message (2 to 30 bytes)");
        }
        // A 2-byte message takes 84 + 20 + 45 = 149 bits, and a 30-byte one 429. The end time adds
        // one more bit, and a hard reset stays at 84 + 1.
        bits += kByteBits * t.size + kCrcAndEopBits;
    }
    t.start_ns = std::max(now, wire_free_ns_);
    t.end_ns = t.start_ns + bits_ns(bits + 1);
    wire_free_ns_ = t.end_ns + kInterFrameGapNs;
    tx_ = std::move(t);
    // The end is fixed now, whatever the pace of the TXDR writes; bytes that are not in by then
    // make an underrun.
    tx_->event = clock_.schedule_at_ns(
        tx_->end_ns,
        [this] {
            tx_->event = 0;
            transmission_end();
        },
        "UCPD1 TX end");
    // tx_ has to be filled before the first request, because the TXDR handler refuses bytes
    // without it.
    if (!hard_reset) {
        request_tx_byte();
    }
}

void Ucpd::request_tx_byte() {
    set_flags(sr::TXIS);
    if (value(offsetof(R, CFGR1)) & cfgr1::TXDMAEN) {
        dma_request_(stm32u5::dma::request::UCPD1_TX);
    }
}

void Ucpd::transmission_end() {
    // The state is moved out and tx_ emptied first, so that a reply the partner sends from
    // received() below is drawn at once and not put into deferred_.
    Transmission t = std::move(*tx_);
    tx_.reset();
    cancel(t.byte_event);
    const uint8_t line = (cr() & cr::PHYCCSEL) ? 2 : 1;
    const PdOrderedSet set = t.hard_reset ? PdOrderedSet::HardReset : PdOrderedSet::Sop;
    const bool complete = t.hard_reset || t.bytes.size() == t.size;
    if (complete) {
        draw(line, parts::pd_line_bits(set, t.bytes), t.start_ns);
        packets_.push_back({true, set, t.bytes, t.end_ns});
    }
    // These packets start after ours, so they are drawn second.
    for (const Deferred& d : deferred_) {
        draw(d.line, d.bits, d.start_ns);
    }
    deferred_.clear();
    // After an underrun nothing of the packet was drawn or logged, and the partner does not
    // receive it.
    if (!complete) {
        status_ &= ~sr::TXIS;
        set_flags(sr::TXUND | sr::TXMSGABT);
        return;
    }
    set_flags(t.hard_reset ? sr::HRSTSENT : sr::TXMSGSENT);
    if (partner_ && partner_->config().cc_line == line) {
        partner_->received(set, t.bytes, t.end_ns);
        // The message may have changed the partner's next deadline.
        schedule_partner();
    }
}

} // namespace sim
