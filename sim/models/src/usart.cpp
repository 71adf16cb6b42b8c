/*
 * Simulates an STM32U5 USART whose lines are signals with timed edges. Words written to TDR queue
 * in tx_fifo_; each frame is put on the line as a whole, and its end event starts the next.
 * Incoming characters are decoded by receiver_, handed to receive() and queued for RDR. Status is
 * built on demand from the FIFOs and the bits in flags_, so code that changes either calls
 * update_irq() afterwards. Automatic baud detection switches the receiver off while it measures
 * edges on rx_, then writes BRR and switches it on again.
 */
#include "sim/models/usart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "stm32u5/usart.h"

namespace sim {

namespace {
using R = stm32u5::usart::Registers;
namespace cr1 = stm32u5::usart::cr1;
namespace cr2 = stm32u5::usart::cr2;
namespace cr3 = stm32u5::usart::cr3;
namespace isr = stm32u5::usart::isr;
namespace icr = stm32u5::usart::icr;
namespace rqr = stm32u5::usart::rqr;

// CR1 bits that only change while the port is disabled (UE = 0).
constexpr uint32_t kCr1FrameBits =
    cr1::M0 | cr1::M1 | cr1::OVER8 | cr1::PCE | cr1::PS | cr1::FIFOEN;
// The bits that live in flags_. The other status bits are worked out in status() from the FIFOs
// and the line state.
constexpr uint32_t kStickyFlags = isr::PE | isr::FE | isr::NE | isr::ORE | isr::TC | isr::ABRE |
                                  isr::ABRF | isr::TEACK | isr::REACK;
constexpr uint32_t kIcrFlags = icr::PECF | icr::FECF | icr::NECF | icr::ORECF | icr::TCCF;

// FIFO thresholds of TXFTCFG/RXFTCFG in eighths (5: empty for TX, full for RX).
constexpr uint32_t kThresholdEighths[6] = {1, 2, 4, 6, 7, 8};
} // namespace

Usart::Usart(const std::string& name, Clock& clock, Cpu& cpu, uint32_t irq,
             std::function<uint32_t()> kernel_hz)
    : ChipBlock(name, kSize), clock_(clock), kernel_hz_(std::move(kernel_hz)),
      irq_(clock, cpu, irq), tx_(name + ".tx"), rx_(name + ".rx"),
      receiver_(
          clock, rx_, [this] { return format(); }, [this](const UartChar& c) { receive(c); }) {
    add({.name = "CR1", .offset = offsetof(R, CR1), .on_write = [this](uint32_t o, uint32_t n) {
             write_cr1(o, n);
         }});
    // The frame layout, the rate and the prefetch registers only change while UE = 0.
    auto while_disabled = [this](uint32_t offset) {
        return [this, offset](uint32_t o, uint32_t) {
            // The new value is already stored when this handler runs, so putting the old one back
            // undoes the write.
            if (enabled(cr1::UE)) {
                reg(offset).value = o;
            }
        };
    };
    add({.name = "CR2", .offset = offsetof(R, CR2), .on_write = [this](uint32_t o, uint32_t n) {
             if (enabled(cr1::UE)) {
                 // While the port runs only the auto-baud enable may change, and the mode
                 // while detection is off.
                 const uint32_t open = cr2::ABREN | ((o & cr2::ABREN) ? 0 : cr2::ABRMOD.mask);
                 reg(offsetof(R, CR2)).value = (o & ~open) | (n & open);
             }
             // Tests the stored value, since the lines above may have changed it. If the receiver
             // is still off, abr_start() returns at once and write_cr1() starts the detection
             // later.
             if ((reg(offsetof(R, CR2)).value & cr2::ABREN) && !(o & cr2::ABREN)) {
                 abr_start();
             }
         }});
    // CR3 holds both interrupt enables and FIFO thresholds, so the level can change with no new
    // data.
    add({.name = "CR3", .offset = offsetof(R, CR3), .on_write = [this](uint32_t, uint32_t) {
             update_irq();
         }});
    add({.name = "BRR",
         .offset = offsetof(R, BRR),
         .writable = 0xFFFF,
         .on_write = while_disabled(offsetof(R, BRR))});
    add({.name = "GTPR", .offset = offsetof(R, GTPR), .writable = 0xFFFF});
    add({.name = "RTOR", .offset = offsetof(R, RTOR)});
    add({.name = "RQR", .offset = offsetof(R, RQR), .on_write = [this](uint32_t, uint32_t n) {
             // Requests act once and read back as 0.
             reg(offsetof(R, RQR)).value = 0;
             write_request(n);
         }});
    add({.name = "ISR", .offset = offsetof(R, ISR), .writable = 0, .on_read = [this](uint32_t) {
             return status();
         }});
    add({.name = "ICR", .offset = offsetof(R, ICR), .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, ICR)).value = 0;
             flags_ &= ~(n & kIcrFlags);
             update_irq();
         }});
    add({.name = "RDR", .offset = offsetof(R, RDR), .writable = 0, .on_read = [this](uint32_t) {
             return read_data();
         }});
    add({.name = "TDR", .offset = offsetof(R, TDR), .on_write = [this](uint32_t, uint32_t n) {
             // The word goes to the FIFO or the line, and the register itself keeps nothing.
             reg(offsetof(R, TDR)).value = 0;
             write_data(n);
         }});
    add({.name = "PRESC",
         .offset = offsetof(R, PRESC),
         .writable = 0xF,
         .on_write = while_disabled(offsetof(R, PRESC))});
    add({.name = "AUTOCR", .offset = offsetof(R, AUTOCR)});
    // Edges matter here only during a baud measurement; ordinary characters come through
    // receiver_.
    rx_.on_change([this] {
        if (abr_active_) {
            abr_look();
        }
    });
}

Usart::~Usart() {
    // The callbacks capture this object, so none may stay pending after it is gone.
    for (Clock::EventId* event : {&tx_event_, &ack_event_, &abr_event_}) {
        if (*event) {
            clock_.cancel(*event);
        }
    }
}

void Usart::reset() {
    RegisterBlock::reset();
    for (Clock::EventId* event : {&tx_event_, &ack_event_, &abr_event_}) {
        if (*event) {
            clock_.cancel(*event);
            *event = 0;
        }
    }
    // The receiver and the FIFOs are cleared before update_irq(), which derives the level from
    // them.
    receiver_.enable(false);
    tx_fifo_.clear();
    rx_fifo_.clear();
    transmitting_ = false;
    abr_active_ = false;
    flags_ = 0;
    update_irq();
}

// True only with UE set as well, so a direction bit left on in a disabled port counts as off.
bool Usart::enabled(uint32_t cr1_bit) const {
    const uint32_t c = value(offsetof(R, CR1));
    return (c & cr1::UE) && (c & cr1_bit);
}

bool Usart::receiving() const {
    return enabled(cr1::RE) && (flags_ & isr::REACK);
}

uint32_t Usart::fifo_depth() const {
    // Without FIFO mode the depth is 1, which lets the same queue code serve both modes.
    return (value(offsetof(R, CR1)) & cr1::FIFOEN) ? stm32u5::usart::FifoDepth : 1;
}

UartFormat Usart::format() const {
    UartFormat f;
    const uint32_t c1 = value(offsetof(R, CR1));
    // M1 is tested first, so it gives 7 bits whatever M0 holds.
    f.word_bits = (c1 & cr1::M1) ? 7 : (c1 & cr1::M0) ? 9 : 8;
    // 0 is no parity, 1 even and 2 odd.
    f.parity = (c1 & cr1::PCE) ? ((c1 & cr1::PS) ? 2 : 1) : 0;
    // Stop length is counted in half bits, so 1.5 stop bits is 3 and the usual single stop bit is
    // 2.
    switch (cr2::STOP.in(value(offsetof(R, CR2)))) {
    case cr2::Stop0_5:
        f.stop_halves = 1;
        break;
    case cr2::Stop2:
        f.stop_halves = 4;
        break;
    case cr2::Stop1_5:
        f.stop_halves = 3;
        break;
    default:
        f.stop_halves = 2;
        break;
    }
    const double rate = baud();
    // A bit time of 0 marks an unusable rate, and start_next_frame() refuses to send with it. At
    // 115200 baud it is about 8,681 ns.
    f.bit_ns = rate > 0 ? 1e9 / rate : 0;
    return f;
}

// Returns 0 when there is no kernel clock or the divider settings are out of range; callers have
// to test for that before dividing by the rate.
double Usart::baud() const {
    const uint32_t presc_field = value(offsetof(R, PRESC)) & 0xF;
    const uint32_t kernel = kernel_hz_ ? kernel_hz_() : 0;
    const uint32_t brr = value(offsetof(R, BRR)) & 0xFFFF;
    if (kernel == 0 || presc_field > 11 || brr < 16) {
        return 0; // BRR below 16 is not a valid divider
    }
    const double clock = double(kernel) / stm32u5::usart::PrescalerSteps[presc_field];
    if (value(offsetof(R, CR1)) & cr1::OVER8) {
        // With OVER8 the low digit of the divider is stored shifted right by one. BRR 0x85 gives
        // 0x80 | 0xA = 138, and a 16 MHz clock then gives 32,000,000 / 138, about 231,884 baud.
        const uint32_t usartdiv = (brr & 0xFFF0) | ((brr & 0x7) << 1);
        return 2 * clock / usartdiv;
    }
    return clock / brr;
}

uint32_t Usart::status() const {
    uint32_t s = flags_ & kStickyFlags;
    const uint32_t depth = fifo_depth();
    if (tx_fifo_.size() < depth) {
        s |= isr::TXFNF;
    }
    if (tx_fifo_.empty()) {
        s |= isr::TXFE;
    }
    if (!rx_fifo_.empty()) {
        s |= isr::RXFNE;
    }
    if (rx_fifo_.size() >= depth) {
        s |= isr::RXFF;
    }
    if (depth > 1) {
        const uint32_t c3 = value(offsetof(R, CR3));
        const uint32_t tx_cfg = cr3::TXFTCFG.in(c3);
        const uint32_t rx_cfg = cr3::RXFTCFG.in(c3);
        // TX counts free places, RX below counts filled ones. At a depth of 8, setting 2 needs 8 *
        // 4 / 8 = 4 places, and setting 5 needs all 8. Settings 6 and 7 lie outside the table and
        // never raise the flag.
        if (tx_cfg < 6 && depth - tx_fifo_.size() >= depth * kThresholdEighths[tx_cfg] / 8) {
            s |= isr::TXFT;
        }
        if (rx_cfg < 6 && rx_fifo_.size() >= depth * kThresholdEighths[rx_cfg] / 8) {
            s |= isr::RXFT;
        }
    }
    if (cts_ready_) {
        s |= isr::CTS;
    }
    if (receiver_.busy() || transmitting_) {
        s |= isr::BUSY;
    }
    return s;
}

uint32_t Usart::read(uint32_t offset, uint32_t size) {
    // A driver that polls ISR and sees no change waits for the next line event: move device
    // time on by up to one frame at once instead of spinning access by access.
    static constexpr uint32_t kIsr = offsetof(R, ISR);
    if (offset == kIsr && clocked()) {
        const uint32_t now_status = status();
        // Time is skipped only on a repeated ISR read that finds the same status. Other register
        // reads, and writes to TDR or CR1, clear polling_ and so break the run.
        if (polling_ && now_status == last_status_) {
            const auto next = clock_.next_event_time();
            const double frame = format().frame_ns();
            // The cap is one frame, or 10 us without a valid rate. At 115200 baud with 10-bit
            // frames that is about 86.8 us, so an event 200 us away is reached over several reads.
            const uint64_t cap_ns = frame > 0 ? uint64_t(frame) : 10'000;
            const Cycles cap = clock_.cycles_for_ns(cap_ns);
            if (next && *next > clock_.now()) {
                clock_.advance(std::min(*next - clock_.now(), cap));
            }
        }
        polling_ = true;
        // Taken again after the skip, as events that ran in it may have changed the status.
        // Keeping the older value would compare the next read with stale bits.
        last_status_ = status();
        return ChipBlock::read(offset, size);
    }
    polling_ = false;
    return ChipBlock::read(offset, size);
}

void Usart::write_cr1(uint32_t old_value, uint32_t) {
    uint32_t& c = reg(offsetof(R, CR1)).value;
    polling_ = false;
    // The frame bits keep their old value even in the write that clears UE, so changing the word
    // length takes one write to disable the port and another to set the new layout.
    if (old_value & cr1::UE) {
        c = (c & ~kCr1FrameBits) | (old_value & kCr1FrameBits);
    }
    const bool was_on = old_value & cr1::UE;
    const bool on = c & cr1::UE;
    if (was_on && !on) {
        // Disabling the port stops both directions at once and empties the FIFOs.
        if (tx_event_) {
            // The frame-end event must not fire for a word abandoned by the disable, or it would
            // set TC or start another frame.
            clock_.cancel(tx_event_);
            tx_event_ = 0;
        }
        transmitting_ = false;
        tx_fifo_.clear();
        rx_fifo_.clear();
        abr_active_ = false;
        flags_ &= ~(isr::TC | isr::TEACK | isr::REACK);
    }
    // TEACK and REACK follow TE and RE after a short delay.
    const uint32_t want =
        (on && (c & cr1::TE) ? isr::TEACK.mask : 0) | (on && (c & cr1::RE) ? isr::REACK.mask : 0);
    // Acknowledge bits drop at once when their enable goes, but come up only through the event
    // below.
    flags_ &= ~((isr::TEACK | isr::REACK) & ~want);
    if ((want & ~flags_) != 0) {
        // A newer enable replaces the pending event, so the delay starts again and one callback
        // sets both bits.
        if (ack_event_) {
            clock_.cancel(ack_event_);
        }
        ack_event_ = clock_.schedule_at_ns(
            clock_.nanoseconds() + kAcknowledgeNs,
            [this] {
                ack_event_ = 0;
                // CR1 is read again because the enables may have changed during the delay.
                const uint32_t c1 = value(offsetof(R, CR1));
                if (c1 & cr1::UE) {
                    flags_ |= ((c1 & cr1::TE) ? isr::TEACK.mask : 0) |
                              ((c1 & cr1::RE) ? isr::REACK.mask : 0);
                }
                // Words written before TEACK only wait in the FIFO, and this is where they get
                // started.
                if ((c1 & cr1::UE) && (c1 & cr1::TE) && !tx_fifo_.empty()) {
                    start_next_frame();
                }
                update_irq();
            },
            name_string() + " acknowledge");
    }
    if (on && (c & cr1::TE) && !(old_value & cr1::TE)) {
        flags_ |= isr::TC; // an idle transmitter has nothing pending
    }
    // The receiver stays off during a baud measurement, as the rate in BRR does not yet fit the
    // line.
    receiver_.enable(on && (c & cr1::RE) && !abr_active_);
    // Picks up a detection requested before the receiver was on. ABRF blocks a second run once one
    // has finished, until ABRRQ clears it.
    if (on && (c & cr1::RE) && (value(offsetof(R, CR2)) & cr2::ABREN) && !abr_active_ &&
        !(flags_ & isr::ABRF)) {
        abr_start();
    }
    update_irq();
}

void Usart::write_request(uint32_t bits) {
    // Flushing drops queued words only; a frame already on the line runs to its end.
    if (bits & rqr::TXFRQ) {
        tx_fifo_.clear();
    }
    if (bits & rqr::RXFRQ) {
        rx_fifo_.clear();
    }
    if ((bits & rqr::ABRRQ) && (value(offsetof(R, CR2)) & cr2::ABREN)) {
        // The earlier result has to go first, so that software polling ABRF waits for the new one.
        flags_ &= ~(isr::ABRF | isr::ABRE);
        abr_start();
    }
    update_irq();
}

void Usart::write_data(uint32_t value) {
    polling_ = false;
    if (tx_fifo_.size() >= fifo_depth()) {
        return; // no room: the write is lost, as on the device
    }
    // Nine bits are kept, enough for the longest word length.
    tx_fifo_.push_back(uint16_t(value & 0x1FF));
    flags_ &= ~isr::TC;
    // An idle transmitter takes the word out of the FIFO immediately. Even at depth 1 a second
    // word can therefore be written while the first is on the line.
    if (!transmitting_ && (flags_ & isr::TEACK)) {
        start_next_frame();
    }
    update_irq();
}

uint32_t Usart::read_data() {
    polling_ = false;
    // Reading an empty FIFO returns 0 and changes no flag.
    if (rx_fifo_.empty()) {
        return 0;
    }
    const uint16_t data = rx_fifo_.front().data;
    rx_fifo_.pop_front();
    update_irq();
    return data;
}

std::vector<uint16_t> Usart::in_flight() const {
    std::vector<uint16_t> held;
    // The last entry of sent_ is the word on the line while transmitting_ is set, so the result
    // lists unfinished words oldest first.
    if (transmitting_ && !sent_.empty()) {
        held.push_back(sent_.back());
    }
    held.insert(held.end(), tx_fifo_.begin(), tx_fifo_.end());
    return held;
}

void Usart::set_cts(bool ready) {
    cts_ready_ = ready;
    // A transmitter stopped by CTS has no event pending, so it has to be restarted here.
    if (ready && !transmitting_ && !tx_fifo_.empty() && (flags_ & isr::TEACK)) {
        start_next_frame();
    }
}

void Usart::start_next_frame() {
    const bool flow_stopped = (value(offsetof(R, CR3)) & cr3::CTSE) && !cts_ready_;
    const UartFormat f = format();
    // When any condition fails the word stays queued and nothing is scheduled. A later TDR write,
    // CTS change or acknowledge event tries again.
    if (transmitting_ || tx_fifo_.empty() || flow_stopped || f.bit_ns <= 0 || !enabled(cr1::TE)) {
        return;
    }
    const uint16_t data = tx_fifo_.front();
    tx_fifo_.pop_front();
    transmitting_ = true;
    sent_.push_back(data);
    // A frame cut off by disabling the port has already left its edges on tx_, some perhaps later
    // than now. Starting no earlier than the last change keeps the new frame from overlapping
    // them.
    const uint64_t now = clock_.nanoseconds();
    const uint64_t end =
        put_uart_frame(tx_, std::max(now, tx_.last_change_ns()), f, data, &tx_noise_);
    tx_event_ = clock_.schedule_at_ns(
        end,
        [this] {
            tx_event_ = 0;
            frame_sent();
        },
        name_string() + " frame sent");
    // Taking the word freed a FIFO place, which can raise TXFNF, TXFE or TXFT.
    update_irq();
}

void Usart::frame_sent() {
    transmitting_ = false;
    // TC means that nothing at all is left to send. If CTS holds back the next word, the FIFO is
    // not empty and TC stays clear.
    if (tx_fifo_.empty()) {
        flags_ |= isr::TC;
    } else {
        start_next_frame();
    }
    update_irq();
}

void Usart::receive(const UartChar& c) {
    // Recorded before the checks, so received_ also holds characters that the port drops.
    received_.push_back(c);
    if (!enabled(cr1::RE)) {
        return;
    }
    // On overrun the characters already queued are kept and the new one is lost.
    if (rx_fifo_.size() >= fifo_depth()) {
        if (!(value(offsetof(R, CR3)) & cr3::OVRDIS)) {
            flags_ |= isr::ORE;
        }
        update_irq();
        return;
    }
    rx_fifo_.push_back(c);
    // The error bits stay set after the character is read, until ICR clears them or the port is
    // reset.
    flags_ |= (c.framing_error ? isr::FE.mask : 0) | (c.noise ? isr::NE.mask : 0) |
              (c.parity_error ? isr::PE.mask : 0);
    update_irq();
}

// --- Automatic baud-rate detection ------------------------------------------------------------

void Usart::abr_start() {
    if (!enabled(cr1::RE)) {
        return; // starts once the receiver is enabled
    }
    // From here on each change of rx_ calls abr_look().
    abr_active_ = true;
    abr_from_ns_ = clock_.nanoseconds();
    receiver_.enable(false);
    // Looks at once, because the edges needed may already be on the signal and no further change
    // would report them.
    abr_look();
}

// The measurement of each mode, in bit times from the falling edge of the start bit:
//   start bit:    the start bit itself (1);
//   falling edge: start bit to the next falling edge, a character starting with 10b (2);
//   0x7F frame:   start bit to the falling edge of bit 7 (8), checked on the stop bit;
//   0x55 frame:   start bit to the rising edge of the stop bit (9), checked on every edge.
void Usart::abr_look() {
    // A set event means the measurement is complete and waiting for its end time, so later edges
    // must not alter it.
    if (abr_event_) {
        return;
    }
    uint64_t from = abr_from_ns_;
    // A line that is low at the start may be in the middle of a character. The search waits for it
    // to go high, so that the next falling edge can be taken as a start bit.
    if (!rx_.level_at(from)) {
        const auto high = rx_.next_edge(from, true);
        if (!high) {
            return;
        }
        from = *high;
    }
    const auto start = rx_.next_edge(from, false);
    if (!start) {
        return;
    }
    // The edges after the start bit, as far as driven.
    std::vector<uint64_t> edges; // alternating rising, falling, ...
    uint64_t at = *start;
    bool level = true;
    for (int i = 0; i < 10; ++i) {
        // Each search begins 1 ns past the previous edge and asks for the opposite level. Running
        // out of edges is normal: the modes below return and try again at the next change.
        const auto e = rx_.next_edge(at + 1, level);
        if (!e) {
            break;
        }
        edges.push_back(*e);
        at = *e;
        level = !level;
    }
    const uint32_t mode = cr2::ABRMOD.in(value(offsetof(R, CR2)));
    uint64_t end = 0;
    uint32_t bits = 0;
    bool error = false;
    switch (mode) {
    case 0:
        if (edges.empty()) {
            return;
        }
        // A rise 8,681 ns after the start edge makes one bit 8,681 ns long.
        end = edges[0];
        bits = 1;
        break;
    case 1:
        if (edges.size() < 2) {
            return;
        }
        // For a character starting 1, 0 the line rises after one bit and falls after two, so this
        // distance covers two bits.
        end = edges[1];
        bits = 2;
        break;
    case 2: {
        // 0x7F: low for the start bit, high for bits 0..6, low for bit 7, then the stop bit.
        if (edges.size() < 3) {
            return;
        }
        // With 1,000 ns bits the edges lie at 1,000, 8,000 and 9,000 ns after the start, so the
        // second one spans 8 bits.
        end = edges[1];
        bits = 8;
        const double bit = double(end - *start) / 8;
        // The first and last edges have to fall within half a bit of their places, otherwise the
        // character was not 0x7F.
        error = std::fabs(double(edges[0] - *start) - bit) > bit / 2 ||
                std::fabs(double(edges[2] - end) - bit) > bit / 2;
        break;
    }
    default: {
        // 0x55: the line changes at every bit boundary up to the stop bit.
        if (edges.size() < 9) {
            return;
        }
        end = edges[8];
        bits = 9;
        const double bit = double(end - *start) / 9;
        for (uint32_t i = 0; i < 9; ++i) {
            // Edge i belongs at i + 1 bits: with 1,000 ns bits, edge 4 is expected at 5,000 ns and
            // accepted from 4,500 to 5,500.
            if (std::fabs(double(edges[i] - *start) - bit * (i + 1)) > bit / 2) {
                error = true;
            }
        }
        break;
    }
    }
    const uint64_t now = clock_.nanoseconds();
    // The last edge can lie ahead of the present time, as signals are driven in advance. The
    // result must not show before that edge has passed.
    abr_event_ = clock_.schedule_at_ns(
        std::max(end, now),
        [this, s = *start, end, bits, error] {
            abr_event_ = 0;
            abr_finish(s, end, bits, error);
        },
        name_string() + " auto baud");
}

void Usart::abr_finish(uint64_t start_ns, uint64_t end_ns, uint32_t bits, bool error) {
    // Cleared first, so that further edges no longer start a measurement.
    abr_active_ = false;
    const uint32_t kernel = kernel_hz_ ? kernel_hz_() : 0;
    const uint32_t presc_field = value(offsetof(R, PRESC)) & 0xF;
    const double clock =
        presc_field <= 11 ? double(kernel) / stm32u5::usart::PrescalerSteps[presc_field] : 0;
    const double bit_s = double(end_ns - start_ns) / bits / 1e9;
    const bool over8 = value(offsetof(R, CR1)) & cr1::OVER8;
    // At 16 MHz a bit of 8,681 ns gives 138.9, rounded to 139. With OVER8 the divider is doubled:
    // 277.8 becomes 278.
    const double div = std::round(bit_s * clock * (over8 ? 2 : 1));
    // A missing kernel clock gives 0 and fails here as well. BRR then keeps its former value.
    if (div < 16 || div > 0xFFFF) {
        error = true;
    } else {
        const auto usartdiv = uint32_t(div);
        // Written directly, since the register's own handler would undo a change while UE is set.
        // With OVER8, 278 is 0x116 and is stored as 0x113, the form baud() reads back.
        reg(offsetof(R, BRR)).value =
            over8 ? ((usartdiv & 0xFFF0) | ((usartdiv & 0xF) >> 1)) : usartdiv;
    }
    // ABRF reports that detection has ended, for better or worse; ABRE tells whether it failed.
    flags_ |= isr::ABRF | (error ? isr::ABRE.mask : 0);
    if (!error) {
        // The measured character is received at the rate just found.
        receiver_.enable(enabled(cr1::RE));
        // One nanosecond before the start edge, so that the falling edge still lies ahead of the
        // receiver.
        receiver_.resume_at(start_ns > 0 ? start_ns - 1 : 0);
    } else {
        receiver_.enable(enabled(cr1::RE));
    }
    update_irq();
}

void Usart::update_irq() {
    const uint32_t c1 = value(offsetof(R, CR1));
    const uint32_t c3 = value(offsetof(R, CR3));
    const uint32_t s = status();
    bool level = false;
    // RXFNEIE also reports an overrun, so ORE can hold the interrupt up with EIE off.
    level |= (c1 & cr1::RXFNEIE) && (s & (isr::RXFNE | isr::ORE));
    level |= (c1 & cr1::TXFNFIE) && (s & isr::TXFNF);
    level |= (c1 & cr1::TCIE) && (s & isr::TC);
    level |= (c1 & cr1::PEIE) && (s & isr::PE);
    level |= (c1 & cr1::TXFEIE) && (s & isr::TXFE);
    level |= (c1 & cr1::RXFFIE) && (s & isr::RXFF);
    level |= (c3 & cr3::EIE) && (s & (isr::FE | isr::NE | isr::ORE));
    level |= (c3 & cr3::RXFTIE) && (s & isr::RXFT);
    level |= (c3 & cr3::TXFTIE) && (s & isr::TXFT);
    // A disabled port raises no interrupt, even with flags and enables still set.
    irq_.set(level && (c1 & cr1::UE));
}

} // namespace sim
