/*
 * Simulates a SiWx917 co-processor's serial bootloader: a text menu, a Kermit receiver for
 * firmware images, and an install that writes the image to a slot file. The reset and boot-select
 * pins decide whether a boot ends in the bootloader or the firmware. Received bytes enter at
 * heard, which passes them to the menu or to the packet receiver, depending on menu_. Answers
 * queue in tx_ and leave one frame at a time through put_frame_. Delayed work goes through
 * schedule, which keeps the event ids so that power_down and the destructor can cancel it.
 */
#include "sim/parts/siwx917.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sim/register_block.h"

namespace sim::parts {

namespace {

constexpr uint64_t kNsPerMs = 1'000'000;
constexpr uint64_t kBootNs = 30 * kNsPerMs; // reset released to the bootloader listening
constexpr uint64_t kTurnaroundNs = 50'000;  // a received byte to the answer
constexpr uint32_t kPauseMs = 20;           // between one message and the next
constexpr double kSlowRate = 1.1;           // a rate it cannot hold runs this much slower

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEnd = 0x0D;
constexpr uint8_t kPrefix = '#';
constexpr uint8_t kSeqModulo = 64;
// The longest length that fits one printable character: 94 + 32 is 126, '~'.
constexpr uint32_t kNormalMax = 94;

// Kermit sends small numbers as printable characters: 3 becomes 35, '#'. The argument must stay at
// 94 or below for the result to be printable.
constexpr uint8_t tochar(uint32_t x) {
    return uint8_t(x + 32);
}
// Reverses tochar. A byte below 32 wraps to a large value, for example 13 to 237, so callers must
// check or reduce the result.
constexpr uint8_t unchar(uint8_t c) {
    return uint8_t(c - 32);
}
// Kermit's one-character check: bits 6 and 7 of the sum are folded into the low six. A sum of 245
// has 3 in those bits; 245 + 3 = 248, whose low six bits are 56, sent as 'X'.
constexpr uint8_t block_check(uint32_t sum) {
    return tochar((sum + ((sum & 0xC0) >> 6)) & 0x3F);
}

constexpr const char* kBanner = "\r\nSiWx917 boot loader\r\nEnter 'U' to open the menu\r\n";
constexpr const char* kMainMenu = "\r\nBOOT LOADER MENU\r\n"
                                  "1  Load Default Wireless Firmware\r\n"
                                  "B  Burn Wireless Firmware\r\n"
                                  "4  Burn M4 Image\r\n"
                                  "b  Change UART Baud Rate\r\n"
                                  "Enter Next Command\r\n";
// The rate menu's keys, as its lines list them.
constexpr std::array<uint32_t, 6> kRates = {9600, 38400, 230400, 460800, 921600, 115200};
constexpr const char* kRateMenu = "\r\nSelect the baud rate\r\n"
                                  "0 9600\r\n"
                                  "1 38400\r\n"
                                  "2 230400\r\n"
                                  "3 460800\r\n"
                                  "4 921600\r\n"
                                  "5 115200\r\n";
constexpr const char* kRateChanged = "\r\nBaud Rate was updated successfully!\r\n";

struct ImageMenu {
    Siwx917Image image;
    const char* slot_prompt;
    char first_slot;
    const char* send_prompt;
    const char* file_word;
};
// menu_of picks entries by position, so the wireless image must stay first and the M4 image
// second.
constexpr ImageMenu kImageMenus[] = {
    {Siwx917Image::Wireless, "\r\nEnter Wireless Image No(0-f)\r\n", '0',
     "\r\nSend NWP firmware(*.rps) ", "wireless"},
    {Siwx917Image::M4, "\r\nEnter M4 Image No(1-f)\r\n", '1', "\r\nSend MCU firmware(*.rps) ",
     "m4"},
};

const ImageMenu& menu_of(Siwx917Image image) {
    return image == Siwx917Image::Wireless ? kImageMenus[0] : kImageMenus[1];
}

// A slot key: a hexadecimal digit from the image's first slot to 'f'.
std::optional<char> slot_of(uint8_t key, char first) {
    // Upper case is folded to lower, so 'A' and 'a' choose the same slot and the same file name.
    char slot = char(key);
    if (slot >= 'A' && slot <= 'F') {
        slot = char(slot - 'A' + 'a');
    }
    const bool hex = (slot >= '0' && slot <= '9') || (slot >= 'a' && slot <= 'f');
    // Comparing characters is enough, since the digits come before the lower-case letters in
    // ASCII. With first at '1', the key '0' is refused.
    if (!hex || slot < first) {
        return std::nullopt;
    }
    return slot;
}

// Accepts decimal, 0x hexadecimal and leading-0 octal. Anything left over after the number, a
// minus sign, a value beyond 32 bits or one below min gives an empty result.
std::optional<uint32_t> count(std::string_view text, uint32_t min) {
    const std::string number(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(number.c_str(), &end, 0);
    if (number.empty() || number[0] == '-' || errno != 0 || *end != '\0' || value > UINT32_MAX ||
        value < min) {
        return std::nullopt;
    }
    return uint32_t(value);
}

template <uint32_t Siwx917Options::*Field, uint32_t Min>
std::optional<std::string> set_count(Siwx917Options& options, std::string_view text) {
    const auto value = count(text, Min);
    if (!value) {
        return "takes a whole number of " + std::to_string(Min) + " or more, not '" +
               std::string(text) + "'";
    }
    options.*Field = *value;
    return std::nullopt;
}

} // namespace

// The minimums keep the faults usable. A period of 1 would refuse or corrupt each data packet, so
// no image could get through; a maximum rate of 0 means no limit in bit_ns, so the option starts
// at 1.
BoardOptionList siwx917_options() {
    using Group = BoardOption::Group;
    return {
        text_option<Siwx917Options>("--coprocessor-install-ms", "MS",
                                    "a co-processor install takes MS milliseconds (default 4000)",
                                    Group::Part, set_count<&Siwx917Options::install_ms, 0>),
        switch_option<Siwx917Options>("--coprocessor-silent",
                                      "the co-processor's bootloader never answers", Group::Fault,
                                      [](Siwx917Options& o) { o.silent = true; }),
        text_option<Siwx917Options>("--coprocessor-max-baud", "BAUD",
                                    "the co-processor's bootloader cannot hold line rates above "
                                    "BAUD (its UART runs slow)",
                                    Group::Fault, set_count<&Siwx917Options::max_baud, 1>),
        text_option<Siwx917Options>(
            "--coprocessor-nak-every", "N",
            "the co-processor's bootloader refuses every N-th Kermit data packet with a NAK",
            Group::Fault, set_count<&Siwx917Options::nak_every, 2>),
        text_option<Siwx917Options>(
            "--coprocessor-corrupt-every", "N",
            "every N-th Kermit data packet reaches the co-processor with one byte corrupted",
            Group::Fault, set_count<&Siwx917Options::corrupt_every, 2>),
        switch_option<Siwx917Options>("--coprocessor-install-fails",
                                      "every co-processor install ends in failure", Group::Fault,
                                      [](Siwx917Options& o) { o.install_fails = true; }),
    };
}

// Slot '0' of the wireless image gives "siwx917-wireless-0.rps". install writes to this name
// inside the folder.
std::string siwx917_slot_file(Siwx917Image image, char slot) {
    return std::string("siwx917-") + menu_of(image).file_word + "-" + slot + ".rps";
}

Siwx917::Siwx917(Clock& clock, std::filesystem::path folder, const Siwx917Options& options)
    : clock_(clock), folder_(std::move(folder)), options_(options) {}

// Pending events hold a pointer to this object, so they must be cancelled before it goes away. The
// clock has to outlive it for that.
Siwx917::~Siwx917() {
    for (Clock::EventId id : events_) {
        clock_.cancel(id);
    }
}

void Siwx917::schedule(uint64_t at_ns, std::function<void()> what) {
    // Events that ran are dropped now and then, so the list stays short.
    std::erase_if(events_, [this](Clock::EventId id) { return !clock_.pending(id); });
    events_.push_back(clock_.schedule_at_ns(at_ns, std::move(what), "SiWx917"));
}

// Only a rising edge of reset starts a boot; calls that leave reset high just store the levels.
void Siwx917::set_pins(bool reset_high, bool boot_select_high) {
    const bool released = reset_high && !reset_high_;
    reset_high_ = reset_high;
    boot_select_high_ = boot_select_high;
    if (!reset_high) {
        if (mode_ != Mode::Reset) {
            power_down(Mode::Reset);
        }
        return;
    }
    if (released) {
        // Boot select is sampled at the edge and captured by value, so moving that pin alone
        // during the 30 ms boot time does not change which mode comes up. Low selects the
        // bootloader.
        const bool bootloader = !boot_select_high;
        schedule(clock_.nanoseconds() + kBootNs, [this, bootloader] {
            if (bootloader) {
                enter_bootloader();
            } else {
                mode_ = Mode::Firmware;
            }
        });
    }
}

// Cancels the pending events and drops unsent output. tx_busy_ must be cleared by hand, because
// the event that would have cleared it at the end of the frame has just been cancelled, and
// send_next would then stay blocked.
void Siwx917::power_down(Mode mode) {
    for (Clock::EventId id : events_) {
        clock_.cancel(id);
    }
    events_.clear();
    mode_ = mode;
    tx_.clear();
    tx_next_ = 0;
    tx_busy_ = false;
}

// Each entry returns to the boot rate, even if an earlier session changed it. The image buffer and
// sequence state are reset later, when a slot is chosen.
void Siwx917::enter_bootloader() {
    mode_ = Mode::Bootloader;
    menu_ = Menu::AwaitFirstByte;
    baud_ = kBootBaud;
    rx_ = Rx::Mark;
}

// The length of one bit in nanoseconds, or 0 while the bootloader is not talking. At 230400 baud a
// bit lasts about 4340 ns; with a limit of 115200 it becomes about 4774 ns, 10 percent slower.
double Siwx917::bit_ns() const {
    if (mode_ != Mode::Bootloader || options_.silent) {
        return 0;
    }
    const double bit = 1e9 / baud_;
    return options_.max_baud && baud_ > options_.max_baud ? bit * kSlowRate : bit;
}

// --- Output ---------------------------------------------------------------------------------

void Siwx917::say(std::string_view text) {
    tx_.insert(tx_.end(), text.begin(), text.end());
    send_next();
}

// The closure owns the text, so it remains valid until the event runs.
void Siwx917::say_later(uint32_t ms, std::string text) {
    schedule(clock_.nanoseconds() + ms * kNsPerMs, [this, text = std::move(text)] { say(text); });
}

// Sends one queued byte and schedules itself for the end of that frame, until the queue is empty.
// While a frame is under way, say only appends. Without a put_frame_ the bytes stay queued.
void Siwx917::send_next() {
    if (tx_busy_ || tx_next_ == tx_.size() || !put_frame_) {
        return;
    }
    const uint64_t end = put_frame_(tx_[tx_next_++], clock_.nanoseconds());
    // The queue is emptied only once fully sent; until then tx_next_ marks the next byte, which
    // avoids erasing from the front for each one.
    if (tx_next_ == tx_.size()) {
        tx_.clear();
        tx_next_ = 0;
    }
    tx_busy_ = true;
    schedule(end, [this] {
        tx_busy_ = false;
        send_next();
    });
}

// --- The menu -------------------------------------------------------------------------------

void Siwx917::heard(uint8_t byte, bool framing_error) {
    // Badly framed bytes are dropped. If one was packet data, the receiver takes the check as data
    // and ends up one byte short, so it stays in that packet until the next mark.
    if (mode_ != Mode::Bootloader || options_.silent || framing_error) {
        return;
    }
    if (menu_ == Menu::Kermit) {
        kermit_byte(byte);
    } else {
        menu_byte(byte);
    }
}

// One byte moves the dialogue at most one step. Bytes that mean nothing in the current state are
// ignored, except at the slot prompt, which is repeated.
void Siwx917::menu_byte(uint8_t byte) {
    switch (menu_) {
    case Menu::AwaitFirstByte:
        say(kBanner);
        menu_ = Menu::AwaitLeader;
        break;
    case Menu::AwaitLeader:
        if (byte == 'U') {
            say(kMainMenu);
            menu_ = Menu::Main;
        }
        break;
    case Menu::Main:
        if (byte == 'b') {
            say(kRateMenu);
            menu_ = Menu::RateChoice;
        } else if (byte == char(Siwx917Image::Wireless) || byte == char(Siwx917Image::M4)) {
            // The enumerators' values are the menu keys themselves, so the byte converts directly.
            image_ = Siwx917Image(byte);
            say(menu_of(image_).slot_prompt);
            menu_ = Menu::Slot;
        }
        break;
    case Menu::RateChoice:
        // Accepts '0' to '5'; '2' picks entry 2, 230400. No text answers the choice: the host has
        // to send 'U' at the new rate first.
        if (byte >= '0' && byte < '0' + kRates.size()) {
            // The new rate holds from the next frame on.
            baud_ = kRates[byte - '0'];
            menu_ = Menu::RateLeader;
        }
        break;
    case Menu::RateLeader:
        if (byte == 'U') {
            // Echoed at the new rate, for the host to measure.
            schedule(clock_.nanoseconds() + kTurnaroundNs, [this] { say("U"); });
            menu_ = Menu::RateConfirm;
        }
        break;
    case Menu::RateConfirm:
        if (byte == 'U') {
            say(kRateChanged);
            // The menu text comes 20 ms later, but the state changes at once, so a key sent before
            // the text appears is already obeyed.
            say_later(kPauseMs, kMainMenu);
            menu_ = Menu::Main;
        }
        break;
    case Menu::Slot:
        if (const auto slot = slot_of(byte, menu_of(image_).first_slot)) {
            slot_ = *slot;
            say(menu_of(image_).send_prompt);
            menu_ = Menu::Kermit;
            rx_ = Rx::Mark;
            // Each transfer starts at sequence 0. The old acknowledgement must go too, or a packet
            // numbered 63 would pass for a repeat of the one before and get the last transfer's
            // answer.
            expected_seq_ = 0;
            last_ack_.clear();
            file_.clear();
        } else {
            say(menu_of(image_).slot_prompt);
        }
        break;
    // heard sends Kermit bytes elsewhere, and during an install keys are ignored until install
    // returns to the main menu.
    case Menu::Kermit:
    case Menu::Installing:
        break;
    }
}

// --- The Kermit receiver --------------------------------------------------------------------

void Siwx917::kermit_byte(uint8_t byte) {
    if (byte == kMark) {
        // A mark starts a packet wherever the last one broke off (data never holds one).
        rx_ = Rx::Len;
        return;
    }
    switch (rx_) {
    case Rx::Mark:
        break;
    case Rx::Len:
        // The check covers everything from the length on, so the sum restarts here and leaves out
        // the mark.
        sum_ = byte;
        extended_ = byte == tochar(0);
        // A normal length counts sequence, type and check, so 3 is the least. A length out of
        // range is dropped without a NAK, and the receiver waits for the next mark.
        if (!extended_ && (byte < tochar(3) || unchar(byte) > kNormalMax)) {
            rx_ = Rx::Mark;
            break;
        }
        // For example '%' is 37, length 5, which leaves 2 bytes of data.
        length_ = extended_ ? 0 : unchar(byte) - 3u;
        rx_ = Rx::Seq;
        break;
    case Rx::Seq:
        seq_ = unchar(byte) % kSeqModulo;
        sum_ += byte;
        rx_ = Rx::Type;
        break;
    case Rx::Type: {
        type_ = char(byte);
        sum_ += byte;
        data_.clear();
        corrupt_this_ = false;
        if (type_ == 'D') {
            // Counted when the type arrives, before any check, so repeats and damaged packets
            // count as well. With corrupt_every at 3, packet 3 is damaged and its repeat, being
            // packet 4, gets through.
            ++counts_.data_packets;
            corrupt_this_ =
                options_.corrupt_every && counts_.data_packets % options_.corrupt_every == 0;
        }
        // A packet without data must skip the Data state, which only ends after storing a byte and
        // so could not end at length 0.
        rx_ = extended_ ? Rx::LenX1 : (length_ > 0 ? Rx::Data : Rx::Check);
        break;
    }
    case Rx::LenX1:
        lenx1_ = unchar(byte);
        sum_ += byte;
        rx_ = Rx::LenX2;
        break;
    case Rx::LenX2: {
        // LENX counts the data and the check.
        const uint32_t total = uint32_t(lenx1_) * 95 + unchar(byte);
        sum_ += byte;
        if (total < 1 || total > kMaxPacket) {
            refuse(expected_seq_);
            rx_ = Rx::Mark;
            break;
        }
        // Length characters '*' and '%' stand for 10 and 5: 10 * 95 + 5 = 955, so 954 data bytes
        // and one check.
        length_ = total - 1;
        // The header check covers the bytes up to here, while the packet's own check also includes
        // the header check byte, so the two sums part at this point.
        header_sum_ = sum_;
        rx_ = Rx::HCheck;
        break;
    }
    case Rx::HCheck:
        // Testing the header before reading data keeps a damaged length from swallowing the bytes
        // that follow.
        if (byte != block_check(header_sum_)) {
            refuse(expected_seq_);
            rx_ = Rx::Mark;
            break;
        }
        sum_ += byte;
        rx_ = length_ > 0 ? Rx::Data : Rx::Check;
        break;
    case Rx::Data:
        // Flips the lowest bit of the middle byte, index 5 of 10, before it is added to the sum.
        // The sum is then off by one, the check fails and the packet is refused. Packets without
        // data are not affected.
        if (corrupt_this_ && data_.size() == length_ / 2) {
            byte ^= 0x01; // as line noise would have it
        }
        data_.push_back(byte);
        sum_ += byte;
        if (data_.size() == length_) {
            rx_ = Rx::Check;
        }
        break;
    case Rx::Check:
        rx_ = Rx::End;
        // Only the result is kept here; the answer waits for the end character, so a wrong one
        // also gets the packet refused.
        check_ok_ = byte == block_check(sum_);
        break;
    case Rx::End:
        rx_ = Rx::Mark;
        packet_received(byte == kEnd && check_ok_);
        break;
    }
}

void Siwx917::packet_received(bool check_ok) {
    if (!check_ok) {
        refuse(expected_seq_);
        return;
    }
    // Only the expected packet is processed. The one just before it, such as 63 when 0 is
    // expected, gets the stored answer again without being decoded, so its data is not added
    // twice. Any other number is answered with a NAK for the expected one.
    if (seq_ == expected_seq_) {
        process_packet();
    } else if (!last_ack_.empty() && (seq_ + 1) % kSeqModulo == expected_seq_) {
        // Our acknowledgement was lost: the sender sent its packet again.
        say(std::string_view(reinterpret_cast<const char*>(last_ack_.data()), last_ack_.size()));
    } else {
        refuse(expected_seq_);
    }
}

void Siwx917::process_packet() {
    switch (type_) {
    case 'S': {
        // Our Send-Init: normal packets of 94, 5 s time-out, no padding, CR at the end, '#'
        // for control characters, no 8-bit prefixing, block check 1, no repeat counts,
        // extended-length packets up to kMaxPacket, no sliding windows.
        const std::array<uint8_t, 13> init = {tochar(kNormalMax),
                                              tochar(5),
                                              tochar(0),
                                              '@',
                                              tochar(kEnd),
                                              kPrefix,
                                              'N',
                                              '1',
                                              ' ',
                                              tochar(2),
                                              tochar(0),
                                              tochar(kMaxPacket / 95),
                                              tochar(kMaxPacket % 95)};
        // The last two entries split kMaxPacket into base-95 digits, the same form in which LenX1
        // and LenX2 read a length back.
        acknowledge(seq_, init);
        break;
    }
    case 'F':
        // A new file header discards data already received, so the last file of a session is the
        // one installed.
        file_.clear();
        acknowledge(seq_);
        break;
    case 'D':
        // Refused before decoding, so file_ and the expected number are unchanged and the repeat
        // is taken normally. With nak_every at 2, packet 2 is refused and its repeat, packet 3, is
        // accepted.
        if (options_.nak_every && counts_.data_packets % options_.nak_every == 0) {
            refuse(seq_);
            break;
        }
        decode_data();
        acknowledge(seq_);
        break;
    case 'Z':
        acknowledge(seq_);
        break;
    case 'B':
        acknowledge(seq_);
        menu_ = Menu::Installing;
        say_later(kPauseMs, "\r\nInstalling the image\r\n");
        // Widened to 64 bits before adding, so a very large install time cannot wrap. The default
        // of 4000 ms finishes 4020 ms after this packet.
        schedule(clock_.nanoseconds() + (kPauseMs + uint64_t(options_.install_ms)) * kNsPerMs,
                 [this] { install(); });
        break;
    case 'E':
        // The sender gave up: back to the menu.
        menu_ = Menu::Main;
        say(kMainMenu);
        break;
    default:
        refuse(seq_);
        break;
    }
}

// Builds a normal-length packet, so data must not exceed 91 bytes. The 13-byte Send-Init answer
// gives length 16, sent as '0'.
void Siwx917::send_packet(char type, uint8_t seq, std::span<const uint8_t> data) {
    std::vector<uint8_t> packet = {kMark, tochar(uint32_t(data.size()) + 3), tochar(seq),
                                   uint8_t(type)};
    packet.insert(packet.end(), data.begin(), data.end());
    uint32_t sum = 0;
    // Starts at 1 because the mark is not part of the check.
    for (size_t i = 1; i < packet.size(); ++i) {
        sum += packet[i];
    }
    packet.push_back(block_check(sum));
    packet.push_back(kEnd);
    // Only acknowledgements are kept for resending; a NAK in between must not replace the one a
    // repeated packet needs.
    if (type == 'Y') {
        last_ack_ = packet;
    }
    schedule(clock_.nanoseconds() + kTurnaroundNs, [this, packet] {
        say(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
    });
}

void Siwx917::acknowledge(uint8_t seq, std::span<const uint8_t> data) {
    send_packet('Y', seq, data);
    // Acknowledging is what moves the receiver on, and 63 is followed by 0. refuse leaves the
    // number alone, so the same packet is still awaited.
    expected_seq_ = uint8_t((seq + 1) % kSeqModulo);
}

void Siwx917::refuse(uint8_t seq) {
    ++counts_.naks;
    send_packet('N', seq, {});
}

// Undoes the control prefixing: "#M" becomes 0x0D, "#?" becomes 0x7F and "##" a plain '#'. The
// range test ignores the top bit and the flip keeps it, so '#' followed by 0xCD gives 0x8D.
void Siwx917::decode_data() {
    for (size_t i = 0; i < data_.size(); ++i) {
        uint8_t c = data_[i];
        // A '#' in last place has nothing to prefix and is stored as it is.
        if (c == kPrefix && i + 1 < data_.size()) {
            c = data_[++i];
            const uint8_t low7 = c & 0x7F;
            if ((low7 >= 0x40 && low7 <= 0x5F) || low7 == 0x3F) {
                c ^= 0x40;
            }
        }
        file_.push_back(c);
    }
}

// Goes back to the main menu first, so keys work again whatever the result. A simulated failure
// leaves the slot's earlier file untouched.
void Siwx917::install() {
    menu_ = Menu::Main;
    if (options_.install_fails) {
        say("\r\nUpgradation Failed\r\n");
        return;
    }
    const std::filesystem::path path = folder_ / siwx917_slot_file(image_, slot_);
    // The image is written under a temporary name and then renamed, so a failed write does not
    // damage the slot's existing file.
    std::filesystem::path part = path;
    part += ".part";
    {
        // The inner block closes the stream before the rename. Truncating discards a leftover part
        // file.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file_.data()), std::streamsize(file_.size()));
        if (!out) {
            throw ModelError("the co-processor cannot write its slot " + part.string());
        }
    }
    std::error_code error;
    // The error_code form does not throw for file system errors, so a failure can be reported as a
    // ModelError that names the slot.
    std::filesystem::rename(part, path, error);
    if (error) {
        throw ModelError("the co-processor cannot keep its slot " + path.string() + ": " +
                         error.message());
    }
    ++counts_.installs;
    say("\r\nUpgradation Successful\r\n");
}

} // namespace sim::parts
