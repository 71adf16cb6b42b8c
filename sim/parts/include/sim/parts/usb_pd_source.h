// A USB Power Delivery source (a PD charger) at the far end of the board's USB-C port, as
// revision 3.x of the Power Delivery specification has it behave towards a sink: the Type-C
// current advertisement on one CC line, Source_Capabilities after attach and after every hard
// reset (resent while nobody acknowledges them), GoodCRC and message ids, Request answered
// with Accept or Reject and PS_RDY, and a programmable (PPS) contract dropped with a hard
// reset when the sink stops renewing it.
//
// The part knows nothing of the chip: the PD PHY it is wired to hands it the packets the sink
// sends, takes the packets it sends, and runs it at its deadlines (advance / next_deadline).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/parts/usb_pd_wire.h"

namespace sim::parts {

// One power data object of the source's capability list.
struct PdSupply {
    enum class Kind : uint8_t {
        Fixed,   // min_mv == max_mv
        Battery, // a voltage range at max_mw; never granted here
        Pps,     // programmable: a voltage range in 20 mV steps
    };
    Kind kind = Kind::Fixed;
    uint32_t min_mv = 0;
    uint32_t max_mv = 0;
    uint32_t max_ma = 0;
    uint32_t max_mw = 0;

    // The object as sent (fixed: dual-role and other flags clear).
    uint32_t object() const;
};

struct UsbPdSourceConfig {
    uint8_t cc_line = 1;      // the CC line the plug's orientation puts the source's pull-up on
    uint32_t typec_ma = 3000; // Type-C advertisement: 500 (default USB), 1500 or 3000 mA
    bool pd = true;           // false: a plain Type-C source, no PD messages
    std::vector<PdSupply> supplies = {{PdSupply::Kind::Fixed, 5000, 5000, 3000}};
    // Object positions the source turns down (it cannot give that power now).
    std::set<uint8_t> refused_positions;
    // A broken source: every Request is answered with a Hard Reset.
    bool hard_reset_on_request = false;
    // A broken source: its messages say power role sink (a sink must not answer them).
    bool sends_as_sink = false;
    // Control messages the source sends once the first contract holds (Get_Sink_Cap, ...).
    std::vector<uint8_t> queries_when_ready;
};

class UsbPdSource {
  public:
    // Puts a packet on the CC wire now (or when the wire is free); returns when it ends (ns).
    using Send = std::function<uint64_t(PdOrderedSet set, std::span<const uint8_t> message)>;
    // VBUS changed: voltage (mV, 0 = off) and the current the contract allows (mA).
    using VbusListener = std::function<void(uint32_t mv, uint32_t ma)>;

    explicit UsbPdSource(UsbPdSourceConfig config);

    const UsbPdSourceConfig& config() const { return config_; }
    void connect(Send send) { send_ = std::move(send); }
    void on_vbus(VbusListener listener) { vbus_listener_ = std::move(listener); }

    // The plug goes in at `now_ns`: VBUS at 5 V, the first capabilities a little later.
    void attach(uint64_t now_ns);
    // The plug comes out: VBUS off, both CC lines open, every timer stopped.
    void detach(uint64_t now_ns);
    // The Type-C voltage state a sink sees on CC `line` (1 or 2): 0 nothing, 1 default USB,
    // 2 1.5 A, 3 3.0 A.
    uint8_t cc_state(uint8_t line) const;

    // A packet from the sink ended at `now_ns` with a good CRC.
    void received(PdOrderedSet set, std::span<const uint8_t> message, uint64_t now_ns);
    // Runs what is due at `now_ns`.
    void advance(uint64_t now_ns);
    std::optional<uint64_t> next_deadline() const;

    uint32_t vbus_mv() const { return vbus_mv_; }
    uint32_t contract_ma() const { return contract_ma_; }
    // What the source did, one line each, with the device time: for tests and the board log.
    struct Entry {
        uint64_t ns;
        std::string text;
    };
    const std::vector<Entry>& history() const { return history_; }
    // Messages the sink got wrong (roles, GoodCRC ids, ...), in words.
    const std::vector<std::string>& protocol_errors() const { return errors_; }

  private:
    enum class State : uint8_t {
        Detached,
        Recovering,  // after a hard reset: VBUS off, then back at 5 V
        SendCaps,    // capabilities not acknowledged yet: resent when the timer runs out
        WaitRequest, // capabilities acknowledged: the sink must request
        Accepting,   // a Request granted: Accept follows
        Rejecting,   // a Request turned down: Reject follows
        Transition,  // Accept acknowledged: PS_RDY once the supply is there
        Ready,       // a contract holds
        Disabled,    // nobody answered the capabilities: no more PD until a hard reset
    };
    struct Outgoing {
        uint8_t type = 0; // control or data message type
        bool data = false;
        std::vector<uint8_t> message;
        int tries = 0;
        bool acked = false;
    };

    void log(uint64_t ns, std::string text);
    void error(uint64_t ns, std::string text);
    void set_vbus(uint32_t mv, uint32_t ma);
    void start_timer(uint64_t at_ns) { timer_ns_ = at_ns; }
    void transmit(uint64_t now_ns, uint8_t type, bool data,
                  const std::vector<uint32_t>& objects = {});
    void transmit_now(uint64_t now_ns);
    void sent(uint64_t now_ns);     // the message in flight was acknowledged
    void not_sent(uint64_t now_ns); // retries used up
    void hard_reset(uint64_t now_ns, bool by_us);
    void request(uint64_t now_ns, uint32_t rdo);
    void send_caps(uint64_t now_ns);
    void timer_expired(uint64_t now_ns);

    UsbPdSourceConfig config_;
    Send send_;
    VbusListener vbus_listener_;
    State state_ = State::Detached;
    uint64_t timer_ns_ = 0; // the state's timer, 0 = none
    std::optional<uint64_t> retry_ns_;
    std::optional<uint64_t> pps_deadline_ns_;
    std::optional<Outgoing> in_flight_;
    uint8_t tx_id_ = 0;
    std::optional<uint8_t> last_rx_id_;
    int caps_count_ = 0;
    bool contract_made_ = false;
    size_t next_query_ = 0;
    // The request being granted.
    uint32_t granted_mv_ = 0;
    uint32_t granted_ma_ = 0;
    bool granted_pps_ = false;
    uint32_t vbus_mv_ = 0;
    uint32_t contract_ma_ = 0;
    std::vector<Entry> history_;
    std::vector<std::string> errors_;
};

// Names of the messages, for the history ("Source_Capabilities", "GoodCRC", ...).
std::string pd_message_name(std::span<const uint8_t> message);

} // namespace sim::parts
