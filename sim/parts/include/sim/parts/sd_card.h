// An SD or MMC card in the card slot, as the physical layer standards describe it: a state
// machine (idle, ready, identification, standby, transfer, sending, receiving, programming)
// that answers the commands legal in its state with real response formats and register
// contents (OCR, CID, CSD, SCR, SD status, EXT_CSD, card status), and gives no answer at all
// to the others, as a card does. Its blocks are those of a card image, written through.
//
// The card does not know about the controller: the controller model passes commands and
// data blocks, and asks the card for its timings.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board_option.h"
#include "sim/parts/card_image.h"

namespace sim::parts {

enum class SdCardType {
    None,    // an empty slot
    SdV1,    // SD version 1.x, standard capacity (no answer to CMD8)
    SdV2,    // SD version 2.0, standard capacity
    Sdhc,    // SDHC/SDXC, high capacity
    SdhcUhs, // SDHC/SDXC with a UHS speed grade
    Mmc,     // MMC, low capacity (byte addressed)
    Emmc,    // eMMC, high capacity (sector addressed, size in EXT_CSD)
};
// The option value ("sdhc", ...) of a type, and back.
std::string_view to_string(SdCardType type);
std::optional<SdCardType> card_type_from(std::string_view name);

// Faults of the card, counted from 1 within a boot; 0 injects nothing.
struct SdCardFaults {
    uint32_t data_crc_error_at = 0; // the N-th data transfer ends in a data CRC error
    uint32_t data_timeout_at = 0;   // the N-th data transfer never sends its data
    uint32_t silent_after = 0;      // the card answers no command after the N-th
    uint32_t slow_us = 0;           // a slow card: this much more per block read and written
};

// What sits in the card slot.
struct SdCardOptions {
    SdCardType type = SdCardType::Sdhc;
    // Empty: "card.img" in the board folder, where a missing file is an empty slot. A file
    // named here must exist.
    std::filesystem::path image;
    SdCardFaults faults;
};
inline constexpr const char* kCardImageFile = "card.img";

// The card slot's board options: the type and the image are what is fitted, the others
// faults; they set the board's SdCardOptions.
BoardOptionList sd_card_options();

enum class SdCardState : uint8_t {
    Idle = 0,
    Ready = 1,
    Identification = 2,
    Standby = 3,
    Transfer = 4,
    Sending = 5,
    Receiving = 6,
    Programming = 7,
    Disconnected = 8,
    Inactive = 15, // no answer to anything (a rejected voltage, or no card)
};

// Card status bits (R1).
namespace card_status {
inline constexpr uint32_t OutOfRange = 1u << 31;
inline constexpr uint32_t AddressError = 1u << 30;
inline constexpr uint32_t BlockLenError = 1u << 29;
inline constexpr uint32_t IllegalCommand = 1u << 22;
inline constexpr uint32_t CardIsLocked = 1u << 25;
inline constexpr uint32_t ReadyForData = 1u << 8;
inline constexpr uint32_t SwitchError = 1u << 7; // MMC
inline constexpr uint32_t AppCmd = 1u << 5;
inline constexpr uint32_t StateShift = 9;
} // namespace card_status

struct CardResponse {
    bool long_response = false;      // 136 bits (R2): words[0] holds bits 127..96
    std::array<uint32_t, 4> words{}; // short responses use words[0]
};

// What a data block transfer does on the card's side.
enum class BlockResult { Ok, CrcError, NoData };

class SdCard {
  public:
    // The card's timings on the bus.
    static constexpr uint64_t kReadAccessNs = 100'000; // to the first block of a read
    static constexpr uint64_t kNextBlockNs = 2'000;    // between blocks of a multi-block read
    static constexpr uint64_t kProgramNs = 250'000;    // programming one written block
    static constexpr uint64_t kSwitchNs = 20'000;      // an MMC SWITCH
    static constexpr uint64_t kPowerUpNs = 10'000'000; // ACMD41/CMD1 busy after the first
    static constexpr uint16_t kSdRca = 0xB368;

    // `image` is null for an empty slot. Throws CardImage::Refused when the image's size
    // cannot be such a card.
    SdCard(SdCardType type, CardImage* image, SdCardFaults faults = {});

    SdCardType type() const { return type_; }
    bool high_capacity() const;
    bool is_mmc() const { return type_ == SdCardType::Mmc || type_ == SdCardType::Emmc; }
    // The blocks of 512 bytes the card offers (what its CSD or EXT_CSD say).
    uint64_t capacity_blocks() const { return capacity_blocks_; }

    // A command; no value is no answer (the controller times out).
    std::optional<CardResponse> command(uint32_t index, uint32_t argument, uint64_t now_ns);

    SdCardState state(uint64_t now_ns) const;
    // D0 held low (programming).
    bool busy(uint64_t now_ns) const { return now_ns < busy_until_ns_; }
    // The bus the card was told to use: 1, 4 or 8 bits, and dual data rate (MMC).
    uint32_t bus_width() const { return bus_width_; }
    bool ddr() const { return ddr_; }

    // The data phase the last command opened.
    bool sending() const { return current_ == SdCardState::Sending; }
    bool receiving() const { return current_ == SdCardState::Receiving; }
    uint32_t data_block_size() const { return data_block_size_; }
    // Time from the command (or the previous block) to the start of the next block.
    uint64_t access_ns(bool first_block) const;
    // The next block the card sends (block size bytes).
    BlockResult send_block(std::span<uint8_t> out);
    // A block written by the host; the card programs it and stays busy for the programming.
    BlockResult receive_block(std::span<const uint8_t> data, uint64_t now_ns);
    uint64_t program_ns() const { return kProgramNs + uint64_t(faults_.slow_us) * 1000; }

    // Each block written, as the card starts to program it (the board's power cut counts
    // them): its number on the card and the time its programming ends.
    void on_block_write(std::function<void(uint64_t block, uint64_t programmed_ns)> observer) {
        block_write_ = std::move(observer);
    }
    // The power fails at `now_ns`: a block still being programmed keeps its old contents,
    // blocks programmed before keep their new ones.
    void lose_power(uint64_t now_ns);

    // Registers, for tests and for the controller's record.
    const std::array<uint32_t, 4>& cid() const { return cid_; }
    const std::array<uint32_t, 4>& csd() const { return csd_; }
    const std::array<uint8_t, 512>& ext_csd() const { return ext_csd_; }
    uint32_t ocr() const;
    uint32_t commands_answered() const { return answered_; }
    uint32_t data_transfers() const { return transfers_; }

  private:
    std::optional<CardResponse> sd_command(uint32_t index, uint32_t argument, uint64_t now_ns);
    std::optional<CardResponse> mmc_command(uint32_t index, uint32_t argument, uint64_t now_ns);
    std::optional<CardResponse> common_command(uint32_t index, uint32_t argument, uint64_t now_ns,
                                               bool& handled);
    CardResponse r1(uint32_t extra = 0);
    CardResponse r2(const std::array<uint32_t, 4>& reg) const;
    CardResponse r3(uint64_t now_ns);
    uint32_t status_word() const;
    bool addressed(uint32_t argument) const { return (argument >> 16) == rca_; }
    void settle(uint64_t now_ns);
    std::optional<CardResponse> start_block_transfer(uint32_t index, uint32_t argument);
    void start_data(SdCardState state, uint32_t block_size, std::vector<uint8_t> data = {});
    void build_registers();
    std::optional<CardResponse> mmc_switch(uint32_t argument, uint64_t now_ns);

    SdCardType type_;
    CardImage* image_;
    SdCardFaults faults_;
    uint64_t capacity_blocks_ = 0;
    std::array<uint32_t, 4> cid_{};
    std::array<uint32_t, 4> csd_{};
    std::array<uint8_t, 8> scr_{};
    std::array<uint8_t, 64> sd_status_{};
    std::array<uint8_t, 512> ext_csd_{};

    SdCardState current_ = SdCardState::Idle;
    SdCardState received_state_ = SdCardState::Idle; // when the last command came
    uint16_t rca_ = 0;
    bool app_command_ = false;    // the last command was CMD55
    bool app_status_ = false;     // APP_CMD shown in the status
    uint32_t pending_errors_ = 0; // status error bits shown once, in the next response
    uint32_t block_length_ = 512;
    uint32_t bus_width_ = 1;
    bool ddr_ = false;
    std::optional<uint64_t> power_up_started_ns_;
    bool high_capacity_host_ = false;
    uint64_t busy_until_ns_ = 0;

    // The data phase.
    uint32_t data_block_size_ = 0;
    std::vector<uint8_t> register_data_; // a register read (SCR, SD status, EXT_CSD)
    uint64_t next_block_ = 0;            // for block reads and writes
    bool multiple_ = false;
    uint32_t blocks_done_ = 0;
    BlockResult transfer_fault_ = BlockResult::Ok;

    // The block being programmed, with what it held before, for a power loss.
    struct Programming {
        uint64_t block = 0;
        std::array<uint8_t, CardImage::kBlockSize> before{};
        std::array<uint8_t, CardImage::kBlockSize> data{};
        uint64_t until_ns = 0;
    };
    std::optional<Programming> programming_;
    std::function<void(uint64_t, uint64_t)> block_write_;

    uint32_t commands_ = 0;
    uint32_t answered_ = 0;
    uint32_t transfers_ = 0;
};

} // namespace sim::parts
