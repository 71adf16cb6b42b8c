/*
 * Plays the charger end of a USB Power Delivery link as a state machine that moves on two inputs:
 * messages handed to received() and time handed to advance(). After attach() a negotiation runs
 * through SendCaps, WaitRequest, Accepting or Rejecting, Transition and Ready. The state timer
 * starts our numbered messages, and the sink's GoodCRC, through sent(), moves the state on. One
 * such message is outstanding at a time in in_flight_, with a retry deadline of its own beside the
 * state timer and the PPS deadline. The caller has to call advance() when next_deadline() comes
 * due, or no timeout fires.
 */
#include "sim/parts/usb_pd_source.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sim::parts {

namespace {

// Message types of the Power Delivery specification, revision 3.x.
constexpr uint8_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6, kNotSupported = 16;
constexpr uint8_t kSourceCaps = 1, kRequest = 2, kSinkCaps = 4;

// Timings, in nanoseconds, inside the specification's ranges.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kFirstSourceCap = 150 * kMs; // tFirstSourceCap: after VBUS is up
constexpr uint64_t kSendSourceCap = 150 * kMs;  // tTypeCSendSourceCap: 100..200 ms
constexpr uint64_t kReceive = 1 * kMs;          // tReceive: 0.9..1.1 ms for GoodCRC
constexpr int kRetries = 2;                     // nRetryCount, revision 3.0
constexpr int kCapsCount = 50;                  // nCapsCount
constexpr uint64_t kSenderResponse = 27 * kMs;  // tSenderResponse: 24..30 ms
constexpr uint64_t kResponse = 1 * kMs;         // our own answer time
constexpr uint64_t kSrcTransition = 30 * kMs;   // tSrcTransition: 25..35 ms
constexpr uint64_t kVoltageChange = 40 * kMs;   // the supply's ramp to a new voltage
constexpr uint64_t kSrcRecover = 700 * kMs;     // tSrcRecover: 0.66..1 s
constexpr uint64_t kPpsTimeout = 14'000 * kMs;  // tPPSTimeout: 12..15 s
// Pause before a message from queries_when_ready, counted from the acknowledgement of our previous
// message.
constexpr uint64_t kQueryDelay = 5 * kMs;

// Indexed by the message type, so the order is the protocol's numbering and entries cannot be
// moved.
constexpr std::array<const char*, 25> kControlNames = {"Reserved0",
                                                       "GoodCRC",
                                                       "GotoMin",
                                                       "Accept",
                                                       "Reject",
                                                       "Ping",
                                                       "PS_RDY",
                                                       "Get_Source_Cap",
                                                       "Get_Sink_Cap",
                                                       "DR_Swap",
                                                       "PR_Swap",
                                                       "VCONN_Swap",
                                                       "Wait",
                                                       "Soft_Reset",
                                                       "Data_Reset",
                                                       "Data_Reset_Complete",
                                                       "Not_Supported",
                                                       "Get_Source_Cap_Extended",
                                                       "Get_Status",
                                                       "FR_Swap",
                                                       "Get_PPS_Status",
                                                       "Get_Country_Codes",
                                                       "Get_Sink_Cap_Extended",
                                                       "Get_Source_Info",
                                                       "Get_Revision"};
constexpr std::array<const char*, 16> kDataNames = {
    "Reserved0",         "Source_Capabilities", "Request",    "BIST",
    "Sink_Capabilities", "Battery_Status",      "Alert",      "Get_Country_Info",
    "Enter_USB",         "EPR_Request",         "EPR_Mode",   "Source_Info",
    "Revision",          "Reserved13",          "Reserved14", "Vendor_Defined"};

// The low byte comes first. A message under two bytes reads as header 0, which received() then
// refuses, because a header without objects calls for exactly 2 bytes.
uint16_t header_of(std::span<const uint8_t> message) {
    return message.size() < 2 ? 0 : uint16_t(message[0] | message[1] << 8);
}
uint8_t type_of(uint16_t header) {
    return header & 0x1F;
}
uint8_t id_of(uint16_t header) {
    return (header >> 9) & 7;
}
uint8_t count_of(uint16_t header) {
    return (header >> 12) & 7;
}
// Objects are little-endian 4-byte words behind the 2-byte header, so object 1 starts at byte 6.
// An index past the end gives 0 instead of reading beyond the span.
uint32_t object_at(std::span<const uint8_t> message, size_t i) {
    const size_t at = 2 + 4 * i;
    return at + 4 > message.size()
               ? 0
               : uint32_t(message[at]) | uint32_t(message[at + 1]) << 8 |
                     uint32_t(message[at + 2]) << 16 | uint32_t(message[at + 3]) << 24;
}

std::string ms_text(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", double(ns) / 1e6);
    return text;
}

} // namespace

// Packs the supply into its capability word. Fixed 9 V 3 A gives 180 << 10 | 300 = 0x2D12C; PPS
// 3.3 to 11 V at 3 A gives 3 << 30 | 110 << 17 | 33 << 8 | 60 = 0xC0DC213C. The divisions round
// down, so a value off the step is advertised lower. Current and power are masked to their fields,
// voltages are not and must fit.
uint32_t PdSupply::object() const {
    if (kind == Kind::Pps) {
        return 3u << 30 | (max_mv / 100) << 17 | (min_mv / 100) << 8 | (max_ma / 50 & 0x7F);
    }
    if (kind == Kind::Battery) {
        return 1u << 30 | (max_mv / 50) << 20 | (min_mv / 50) << 10 | (max_mw / 250 & 0x3FF);
    }
    return (max_mv / 50) << 10 | (max_ma / 10 & 0x3FF);
}

std::string pd_message_name(std::span<const uint8_t> message) {
    const uint16_t header = header_of(message);
    if (header & 0x8000) {
        return "Extended " + std::to_string(type_of(header));
    }
    const uint8_t type = type_of(header);
    // The object count picks the table: type 1 without objects is GoodCRC, type 1 with objects is
    // Source_Capabilities.
    if (count_of(header) == 0) {
        return type < kControlNames.size() ? kControlNames[type]
                                           : "Control " + std::to_string(type);
    }
    return type < kDataNames.size() ? kDataNames[type] : "Data " + std::to_string(type);
}

UsbPdSource::UsbPdSource(UsbPdSourceConfig config) : config_(std::move(config)) {}

void UsbPdSource::log(uint64_t ns, std::string text) {
    history_.push_back({ns, std::move(text)});
}

// The text is logged before it is moved into errors_; the other order would log an empty string.
void UsbPdSource::error(uint64_t ns, std::string text) {
    log(ns, "protocol error: " + text);
    errors_.push_back(std::move(text));
}

// The listener hears about changes only, so setting the same voltage and current again is silent.
// Both members are updated first, so a listener that reads them back sees the new values.
void UsbPdSource::set_vbus(uint32_t mv, uint32_t ma) {
    if (mv == vbus_mv_ && ma == contract_ma_) {
        return;
    }
    vbus_mv_ = mv;
    contract_ma_ = ma;
    if (vbus_listener_) {
        vbus_listener_(mv, ma);
    }
}

void UsbPdSource::attach(uint64_t now_ns) {
    log(now_ns, "attached");
    set_vbus(5000, config_.typec_ma);
    // Without PD the 5 V supply is final: no timer is started and received() ignores whatever
    // comes in.
    if (!config_.pd) {
        state_ = State::Ready;
        return;
    }
    state_ = State::SendCaps;
    caps_count_ = 0;
    start_timer(now_ns + kFirstSourceCap);
}

void UsbPdSource::detach(uint64_t now_ns) {
    log(now_ns, "detached");
    state_ = State::Detached;
    timer_ns_ = 0;
    retry_ns_.reset();
    pps_deadline_ns_.reset();
    in_flight_.reset();
    tx_id_ = 0;
    last_rx_id_.reset();
    contract_made_ = false;
    // Comes last, so a listener that asks cc_state() already finds the source detached.
    set_vbus(0, 0);
}

uint8_t UsbPdSource::cc_state(uint8_t line) const {
    if (state_ == State::Detached || line != config_.cc_line) {
        return 0;
    }
    // Steps for the advertised current: 3 from 3 A, 2 from 1.5 A, otherwise 1. The line that is
    // not the configured CC line reads 0, like a detached source.
    return config_.typec_ma >= 3000 ? 3 : config_.typec_ma >= 1500 ? 2 : 1;
}

void UsbPdSource::transmit(uint64_t now_ns, uint8_t type, bool data,
                           const std::vector<uint32_t>& objects) {
    // Source (unless broken), DFP, revision 3.0.
    const uint32_t power_role = config_.sends_as_sink ? 0 : 1;
    // Three objects with message id 0 from a source give 1 | 0x20 | 0x80 | 0x100 | 0x3000 = 0x31A1
    // for Source_Capabilities. The count field has 3 bits, so more than 7 objects would spill into
    // the extended bit.
    const auto header = uint16_t(type | 1u << 5 | 2u << 6 | power_role << 8 |
                                 uint32_t(tx_id_) << 9 | uint32_t(objects.size()) << 12);
    Outgoing out{.type = type, .data = data, .message = {uint8_t(header), uint8_t(header >> 8)}};
    for (uint32_t object : objects) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.message.push_back(uint8_t(object >> shift));
        }
    }
    in_flight_ = std::move(out);
    transmit_now(now_ns);
}

// Sends what is in in_flight_, which must be set. Retries come through here too and reuse the
// stored bytes, so the message id stays the same and the sink can recognise a repeat.
void UsbPdSource::transmit_now(uint64_t now_ns) {
    Outgoing& out = *in_flight_;
    const uint64_t end = send_ ? send_(PdOrderedSet::Sop, out.message) : now_ns;
    log(now_ns, "tx " + pd_message_name(out.message) + " id " + std::to_string(tx_id_) +
                    (out.tries ? " (retry " + std::to_string(out.tries) + ")" : ""));
    ++out.tries;
    // The wait for GoodCRC counts from the end of the transmission, as reported by send_, not from
    // its start; a long message would otherwise use up the wait while still on the wire.
    retry_ns_ = end + kReceive;
}

void UsbPdSource::send_caps(uint64_t now_ns) {
    // The count goes up before the test, so 50 rounds are sent and the 51st call gives up. An
    // acknowledged round sets the count back to 0 in sent().
    if (++caps_count_ > kCapsCount) {
        log(now_ns, "capabilities never acknowledged: PD disabled until a hard reset");
        state_ = State::Disabled;
        return;
    }
    std::vector<uint32_t> objects;
    for (const PdSupply& supply : config_.supplies) {
        objects.push_back(supply.object());
    }
    state_ = State::SendCaps;
    transmit(now_ns, kSourceCaps, true, objects);
}

void UsbPdSource::received(PdOrderedSet set, std::span<const uint8_t> message, uint64_t now_ns) {
    if (!config_.pd) {
        return; // a plain Type-C source hears nothing on CC
    }
    // Handled before the state check, so a hard reset also revives a source that is Disabled.
    if (set == PdOrderedSet::HardReset) {
        log(now_ns, "rx Hard Reset");
        hard_reset(now_ns, false);
        return;
    }
    if (state_ == State::Detached || state_ == State::Recovering) {
        return;
    }
    const uint16_t header = header_of(message);
    const std::string name = pd_message_name(message);
    const uint8_t id = id_of(header);
    // Bit 8 is the power role and bit 5 the data role; a sink that is also the UFP sends both as
    // 0. A message refused here or by the length check below gets no GoodCRC.
    if (header & (1u << 8) || header & (1u << 5)) {
        error(now_ns, name + " sent as a source or DFP (header " + std::to_string(header) + ")");
        return;
    }
    if (size_t(2 + 4 * count_of(header)) != message.size()) {
        error(now_ns, name + ": " + std::to_string(message.size()) + " bytes for " +
                          std::to_string(count_of(header)) + " objects");
        return;
    }
    if (count_of(header) == 0 && type_of(header) == kGoodCrc) {
        // The acknowledgement has to carry the id of the outstanding message. A stray or late one
        // is recorded as an error and leaves the retry deadline running.
        if (!in_flight_ || id != tx_id_) {
            error(now_ns, "GoodCRC id " + std::to_string(id) +
                              (in_flight_ ? " for message id " + std::to_string(tx_id_)
                                          : " with nothing sent"));
            return;
        }
        log(now_ns, "rx GoodCRC id " + std::to_string(id));
        retry_ns_.reset();
        const Outgoing acked = std::move(*in_flight_);
        in_flight_.reset();
        // The id moves on before sent() runs, so whatever is transmitted next carries the new
        // number; 7 wraps to 0.
        tx_id_ = (tx_id_ + 1) % 8;
        sent(now_ns);
        (void)acked;
        return;
    }
    // Everything else is acknowledged at once; a message id seen last time is a retry.
    const auto good_crc = uint16_t(kGoodCrc | 1u << 5 | 2u << 6 | 1u << 8 | uint32_t(id) << 9);
    // This reply bypasses transmit(): it carries the sink's id instead of tx_id_, and no
    // acknowledgement is awaited for it, so in_flight_ is left as it was.
    const std::array<uint8_t, 2> ack = {uint8_t(good_crc), uint8_t(good_crc >> 8)};
    const uint64_t acked_at = send_ ? send_(PdOrderedSet::Sop, ack) : now_ns;
    // The repeat has been acknowledged again above, since the sink may have missed the first
    // GoodCRC, but acting on it twice would answer one Request twice. After a reset last_rx_id_ is
    // empty and matches no id.
    if (last_rx_id_ == id) {
        log(now_ns, "rx " + name + " id " + std::to_string(id) + " again (not processed)");
        return;
    }
    last_rx_id_ = id;
    std::string text = "rx " + name + " id " + std::to_string(id);
    for (uint8_t i = 0; i < count_of(header); ++i) {
        char word[16];
        std::snprintf(word, sizeof word, " %08X", object_at(message, i));
        text += word;
    }
    log(now_ns, text);
    // Not_Supported (the sink does not know a query) and Sink_Capabilities need nothing more
    // than the line above.
    const bool control = count_of(header) == 0;
    if (!control && count_of(header) == 1 && type_of(header) == kRequest) {
        request(acked_at, object_at(message, 0));
    } else if (!(control && type_of(header) == kNotSupported) &&
               !(!control && type_of(header) == kSinkCaps)) {
        error(now_ns, "unexpected " + name);
    }
}

void UsbPdSource::request(uint64_t now_ns, uint32_t rdo) {
    // A Request answers our capabilities or, in Ready, renegotiates or renews the contract. In
    // another state it has been acknowledged already but changes nothing.
    if (state_ != State::WaitRequest && state_ != State::Ready) {
        error(now_ns, "Request while negotiating");
        return;
    }
    if (config_.hard_reset_on_request) {
        hard_reset(now_ns, true);
        return;
    }
    // Positions count from 1 in the order of config_.supplies, hence the position - 1 below; 0
    // names no object.
    const uint32_t position = rdo >> 28 & 7;
    std::string refusal;
    if (position == 0 || position > config_.supplies.size()) {
        refusal = "no object " + std::to_string(position);
    } else if (config_.refused_positions.contains(uint8_t(position))) {
        refusal = "object " + std::to_string(position) + " not available";
    } else {
        const PdSupply& supply = config_.supplies[position - 1];
        if (supply.kind == PdSupply::Kind::Battery) {
            refusal = "object " + std::to_string(position) + " is a battery supply";
        } else if (supply.kind == PdSupply::Kind::Pps) {
            // PPS asks for a voltage in 20 mV steps and a current in 50 mA steps: fields 450 and
            // 60 are 9000 mV and 3000 mA.
            granted_mv_ = (rdo >> 9 & 0xFFF) * 20;
            granted_ma_ = (rdo & 0x7F) * 50;
            granted_pps_ = true;
            if (granted_mv_ < supply.min_mv || granted_mv_ > supply.max_mv) {
                refusal = std::to_string(granted_mv_) + " mV outside the range";
            }
            pps_deadline_ns_ = now_ns + kPpsTimeout;
        } else {
            // A fixed supply has one voltage, so the request carries just a current in 10 mA
            // steps: 300 is 3000 mA. The PPS deadline is dropped because such a contract needs no
            // renewal.
            granted_mv_ = supply.max_mv;
            granted_ma_ = (rdo >> 10 & 0x3FF) * 10;
            granted_pps_ = false;
            pps_deadline_ns_.reset();
        }
        // Checked only when the voltage passed, so the first reason for a refusal is the one
        // reported.
        if (refusal.empty() && granted_ma_ > supply.max_ma) {
            refusal = std::to_string(granted_ma_) + " mA above the object's " +
                      std::to_string(supply.max_ma) + " mA";
        }
    }
    if (!refusal.empty()) {
        log(now_ns, "request refused: " + refusal);
        state_ = State::Rejecting;
    } else {
        state_ = State::Accepting;
    }
    // The answer itself goes out from timer_expired(), 1 ms after our GoodCRC ended, because
    // now_ns is that end time here.
    start_timer(now_ns + kResponse);
}

// Runs when the sink has acknowledged our message; the state tells which message that was, so the
// state must not change between transmit() and the GoodCRC.
void UsbPdSource::sent(uint64_t now_ns) {
    switch (state_) {
    case State::SendCaps:
        state_ = State::WaitRequest;
        caps_count_ = 0;
        start_timer(now_ns + kSenderResponse);
        break;
    case State::Accepting:
        state_ = State::Transition;
        // Going from 5 V to 9 V takes 30 + 40 = 70 ms before PS_RDY; a renewal at the same voltage
        // takes 30 ms.
        start_timer(now_ns + kSrcTransition + (granted_mv_ != vbus_mv_ ? kVoltageChange : 0));
        break;
    case State::Rejecting:
        // With a contract in place a refusal leaves it running. Without one the sink has nothing
        // to fall back on, so the capabilities are offered again after 150 ms.
        state_ = contract_made_ ? State::Ready : State::SendCaps;
        start_timer(contract_made_ ? 0 : now_ns + kSendSourceCap);
        break;
    case State::Transition:
        state_ = State::Ready;
        contract_made_ = true;
        log(now_ns, "contract " + std::to_string(granted_mv_) + " mV " +
                        std::to_string(granted_ma_) + " mA" + (granted_pps_ ? " PPS" : ""));
        start_timer(next_query_ < config_.queries_when_ready.size() ? now_ns + kQueryDelay : 0);
        break;
    case State::Ready:
        start_timer(next_query_ < config_.queries_when_ready.size() ? now_ns + kQueryDelay : 0);
        break;
    default:
        break;
    }
}

// Called after the third unanswered transmission. The id advances as it does after a success, so
// the next message is not taken for another repeat.
void UsbPdSource::not_sent(uint64_t now_ns) {
    const std::string name = pd_message_name(in_flight_->message);
    in_flight_.reset();
    tx_id_ = (tx_id_ + 1) % 8;
    log(now_ns, name + " not acknowledged");
    // An unanswered offer may just mean that the sink is not listening yet, so it is repeated, up
    // to the limit in send_caps(). Silence at a later stage breaks the negotiation and leads to a
    // hard reset.
    if (state_ == State::SendCaps) {
        start_timer(now_ns + kSendSourceCap);
        return;
    }
    hard_reset(now_ns, true);
}

// Both directions end alike: ids, contract and deadlines are forgotten and VBUS drops to 0. The 5
// V come back after 700 ms and the capabilities 150 ms later. With by_us the reset is also
// signalled to the sink.
void UsbPdSource::hard_reset(uint64_t now_ns, bool by_us) {
    if (by_us) {
        if (send_) {
            send_(PdOrderedSet::HardReset, {});
        }
        log(now_ns, "tx Hard Reset");
    }
    in_flight_.reset();
    retry_ns_.reset();
    pps_deadline_ns_.reset();
    tx_id_ = 0;
    last_rx_id_.reset();
    contract_made_ = false;
    set_vbus(0, 0);
    state_ = State::Recovering;
    start_timer(now_ns + kSrcRecover);
}

// advance() clears timer_ns_ before calling this, so a case that starts no timer leaves the state
// waiting for a message or a retry.
void UsbPdSource::timer_expired(uint64_t now_ns) {
    switch (state_) {
    case State::Recovering:
        log(now_ns, "VBUS back at 5 V");
        set_vbus(5000, config_.typec_ma);
        state_ = State::SendCaps;
        caps_count_ = 0;
        start_timer(now_ns + kFirstSourceCap);
        break;
    case State::SendCaps:
        send_caps(now_ns);
        break;
    case State::WaitRequest:
        log(now_ns, "no Request within " + ms_text(kSenderResponse));
        hard_reset(now_ns, true);
        break;
    case State::Accepting:
        transmit(now_ns, kAccept, false);
        break;
    case State::Rejecting:
        transmit(now_ns, kReject, false);
        break;
    case State::Transition:
        // The supply changes before PS_RDY is sent, because that message tells the sink that the
        // new voltage is there.
        set_vbus(granted_mv_, granted_ma_);
        transmit(now_ns, kPsRdy, false);
        break;
    case State::Ready:
        // next_query_ moves on as the message is sent, and neither a hard reset nor a detach
        // rewinds it, so a query is not repeated later.
        if (next_query_ < config_.queries_when_ready.size() && !in_flight_) {
            transmit(now_ns, config_.queries_when_ready[next_query_++], false);
        }
        break;
    default:
        break;
    }
}

// Handles whatever is due, one deadline per turn, until nothing is. Each branch clears its
// deadline before acting; otherwise the loop would find it due again. Actions are stamped with
// now_ns, so calling late shifts the timers that follow.
void UsbPdSource::advance(uint64_t now_ns) {
    for (;;) {
        if (retry_ns_ && now_ns >= *retry_ns_) {
            retry_ns_.reset();
            // tries already counts the first transmission, so 1 and 2 lead to a repeat and 3 gives
            // up: three transmissions in all.
            if (in_flight_ && in_flight_->tries <= kRetries) {
                transmit_now(now_ns);
            } else if (in_flight_) {
                not_sent(now_ns);
            }
        } else if (pps_deadline_ns_ && now_ns >= *pps_deadline_ns_) {
            pps_deadline_ns_.reset();
            log(now_ns, "PPS contract not renewed within " + ms_text(kPpsTimeout));
            hard_reset(now_ns, true);
        } else if (timer_ns_ && now_ns >= timer_ns_) {
            timer_ns_ = 0;
            timer_expired(now_ns);
        } else {
            return;
        }
    }
}

// The earliest of the three deadlines, or nothing when none is pending. The state timer marks
// "off" with 0 rather than an empty optional, so it needs its own test, or 0 would win as the
// earliest time.
std::optional<uint64_t> UsbPdSource::next_deadline() const {
    std::optional<uint64_t> next;
    auto take = [&next](std::optional<uint64_t> t) {
        if (t && (!next || *t < *next)) {
            next = t;
        }
    };
    take(retry_ns_);
    take(pps_deadline_ns_);
    if (timer_ns_) {
        take(timer_ns_);
    }
    return next;
}

} // namespace sim::parts
