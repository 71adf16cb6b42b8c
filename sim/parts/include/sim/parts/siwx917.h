// The SiWx917 wireless co-processor as the updater meets it: its serial bootloader on the
// host's USART, entered when the boot-select line is low as the reset line is released. The
// bootloader answers the host's first byte, prints its menu, changes its line rate through
// its rate menu and a 'U' handshake, takes an image type and slot, receives the image with a
// Kermit receiver (Send-Init negotiation, extended-length packets, block check 1, control
// prefixing, ACK/NAK and sequence numbers), installs it after an install time and reports
// the result. Installed images are files of the board folder, one per slot.
//
// The part does not know about the chip: the board's wiring puts its frames on the port's
// lines at the part's bit time and hands it the frames the port sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/board_option.h"
#include "sim/clock.h"

namespace sim::parts {

struct Siwx917Options {
    bool silent = false;        // the bootloader never answers
    uint32_t max_baud = 0;      // rates above it cannot be held (0: every rate of its menu)
    uint32_t nak_every = 0;     // every N-th data packet is refused with a NAK
    uint32_t corrupt_every = 0; // every N-th data packet arrives with one byte corrupted
    bool install_fails = false; // every install ends in "Upgradation Failed"
    uint32_t install_ms = 4000; // how long an install takes
};

// The co-processor's board options: its install time is what is fitted, the others faults;
// they set the board's Siwx917Options.
BoardOptionList siwx917_options();

// The two kinds of image the bootloader installs, by their menu key.
enum class Siwx917Image : char {
    Wireless = 'B', // the radio stack (network processor image)
    M4 = '4',       // the application firmware
};
// The board folder's file of an installed image: "siwx917-wireless-0.rps", "siwx917-m4-1.rps".
std::string siwx917_slot_file(Siwx917Image image, char slot);

class Siwx917 {
  public:
    // Puts one frame of `byte` on the host's receive line at the part's bit time, from
    // `start_ns` on (later if the line is still busy); returns the time the frame ends.
    using PutFrame = std::function<uint64_t(uint8_t byte, uint64_t start_ns)>;

    static constexpr uint32_t kBootBaud = 115200;
    static constexpr uint32_t kMaxPacket = 4096; // longest extended packet it takes

    Siwx917(Clock& clock, std::filesystem::path folder, const Siwx917Options& options);
    ~Siwx917();
    Siwx917(const Siwx917&) = delete;
    Siwx917& operator=(const Siwx917&) = delete;

    // Where the part's frames go (the wiring, once the lines exist).
    void connect(PutFrame put_frame) { put_frame_ = std::move(put_frame); }
    // The levels of the reset line (low: held in reset) and of the boot-select line, which is
    // sampled as reset is released (low: the bootloader, high: the firmware).
    void set_pins(bool reset_high, bool boot_select_high);
    // The bit time of the part's UART now, 0 while it does not listen (in reset, running its
    // firmware, or silent). A rate it cannot hold runs slow.
    double bit_ns() const;
    // A frame the part's UART read from the host's transmit line at bit_ns().
    void heard(uint8_t byte, bool framing_error);

    enum class Mode { Reset, Firmware, Bootloader };
    Mode mode() const { return mode_; }
    uint32_t baud() const { return baud_; }
    // What the receiver saw, for tests.
    struct Counts {
        uint32_t data_packets = 0; // 'D' packets received, retransmissions included
        uint32_t naks = 0;         // NAKs sent
        uint32_t installs = 0;     // images installed into their slot
    };
    const Counts& counts() const { return counts_; }

  private:
    enum class Menu {
        AwaitFirstByte,
        AwaitLeader,
        Main,
        RateChoice,
        RateLeader,  // the new rate is set; waits for the host's 'U' on it
        RateConfirm, // the 'U' was echoed; waits for the next one
        Slot,
        Kermit,
        Installing,
    };
    enum class Rx { Mark, Len, Seq, Type, LenX1, LenX2, HCheck, Data, Check, End };

    void enter_bootloader();
    void power_down(Mode mode);
    void say(std::string_view text);
    void say_later(uint32_t ms, std::string text);
    void send_next();
    void menu_byte(uint8_t byte);
    void kermit_byte(uint8_t byte);
    void packet_received(bool check_ok);
    void process_packet();
    void send_packet(char type, uint8_t seq, std::span<const uint8_t> data);
    void acknowledge(uint8_t seq, std::span<const uint8_t> data = {});
    void refuse(uint8_t seq);
    void decode_data();
    void install();
    void schedule(uint64_t at_ns, std::function<void()> what);

    Clock& clock_;
    std::filesystem::path folder_;
    const Siwx917Options& options_;
    PutFrame put_frame_;

    Mode mode_ = Mode::Firmware;
    bool reset_high_ = true;
    bool boot_select_high_ = true;
    Menu menu_ = Menu::AwaitFirstByte;
    uint32_t baud_ = kBootBaud;
    Siwx917Image image_ = Siwx917Image::Wireless;
    char slot_ = '0';

    // Output: bytes waiting for the line, and when the line is free.
    std::vector<uint8_t> tx_;
    size_t tx_next_ = 0;
    bool tx_busy_ = false;
    std::vector<Clock::EventId> events_; // everything scheduled, cancelled by a reset

    // The Kermit receiver.
    Rx rx_ = Rx::Mark;
    uint8_t expected_seq_ = 0;
    bool transfer_started_ = false;
    std::vector<uint8_t> last_ack_; // for a retransmitted packet, acknowledged again
    uint8_t last_ack_seq_ = 0xFF;
    uint32_t sum_ = 0;
    uint32_t header_sum_ = 0;
    bool extended_ = false;
    uint32_t length_ = 0; // data bytes still expected
    uint8_t seq_ = 0;
    char type_ = 0;
    uint8_t lenx1_ = 0;
    std::vector<uint8_t> data_;
    bool corrupt_this_ = false;
    bool check_ok_ = false;
    std::vector<uint8_t> file_;
    Counts counts_;
};

} // namespace sim::parts
