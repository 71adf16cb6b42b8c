/*
 * Simulates SD and MMC cards at the level of commands and data blocks, on top of a card image.
 * Construction checks the image against the card type and fills the identification and capacity
 * registers. Each command first settles any finished programming, then goes to the application,
 * shared, SD or MMC handling, which stays silent when the card's state does not allow it. Data
 * commands set up a transfer that the block calls then carry out. The caller passes in the time,
 * and busy periods are deadlines compared with it.
 */
#include "sim/parts/sd_card.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sim::parts {

namespace {

constexpr uint32_t kVoltageWindow = 0x00FF8000; // 2.7-3.6 V
constexpr uint32_t kOcrBusy = 1u << 31;         // set: power-up done
constexpr uint32_t kOcrCcs = 1u << 30;          // high capacity (SD); sector mode (MMC)
constexpr uint32_t kOcrS18A = 1u << 24;         // 1.8 V accepted (UHS)
// The most a byte-addressed CSD can express: 4096 x 512 blocks of 1024 bytes.
constexpr uint64_t kStandardCapacityLimit = 2ull << 30;

// One table serves both directions of the name lookup, so the two cannot disagree.
constexpr struct {
    SdCardType type;
    std::string_view name;
} kTypeNames[] = {
    {SdCardType::None, "none"}, {SdCardType::SdV1, "sdv1"},        {SdCardType::SdV2, "sdv2"},
    {SdCardType::Sdhc, "sdhc"}, {SdCardType::SdhcUhs, "sdhc-uhs"}, {SdCardType::Mmc, "mmc"},
    {SdCardType::Emmc, "emmc"},
};

// Places `value` at bits hi..lo of a 128-bit register kept as four words, bits 127..96
// first (the order of an R2 response).
void put(std::array<uint32_t, 4>& reg, unsigned hi, unsigned lo, uint64_t value) {
    for (unsigned bit = lo; bit <= hi; ++bit, value >>= 1) {
        // Bit 126 lands in word 0 under mask 1 << 30. Bits of the value above the field's width
        // are dropped.
        uint32_t& word = reg[3 - bit / 32];
        const uint32_t mask = 1u << (bit % 32);
        word = (value & 1) ? (word | mask) : (word & ~mask);
    }
}

// Places `value` at bits hi..lo of a register sent most significant byte first.
template <size_t N>
void put_bytes(std::array<uint8_t, N>& reg, unsigned hi, unsigned lo, uint64_t value) {
    for (unsigned bit = lo; bit <= hi; ++bit, value >>= 1) {
        // In the 8-byte SCR, bits 59..56 are the low half of byte 0.
        uint8_t& byte = reg[N - 1 - bit / 8];
        const uint8_t mask = uint8_t(1u << (bit % 8));
        byte = (value & 1) ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
    }
}

// The first character ends up in the highest byte, so "SD" gives 0x5344. Eight characters fit; a
// longer text would lose its first ones.
uint64_t text_bits(std::string_view text) {
    uint64_t bits = 0;
    for (char c : text) {
        bits = (bits << 8) | uint8_t(c);
    }
    return bits;
}

// CRC7 of the first 15 bytes (bits 127..8), placed in bits 7..1 with the end bit set.
void seal(std::array<uint32_t, 4>& reg) {
    // Takes the bits most significant first. 0x09 stands for x^7 + x^3 + 1 with the top term
    // implied. A field changed after sealing would leave a stale CRC, so this has to be the last
    // step of building a register.
    uint8_t crc = 0;
    for (unsigned i = 0; i < 15; ++i) {
        const uint8_t byte = uint8_t(reg[i / 4] >> (24 - 8 * (i % 4)));
        for (int b = 7; b >= 0; --b) {
            const bool in = ((byte >> b) & 1) != 0;
            const bool top = (crc & 0x40) != 0;
            crc = uint8_t((crc << 1) & 0x7F);
            if (in != top) {
                crc ^= 0x09;
            }
        }
    }
    // The CRC moves up one place to make room for the end bit: 0x55 would be stored as 0xAB.
    put(reg, 7, 0, uint32_t(crc << 1) | 1);
}

// The largest byte capacity (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN that fits
// `bytes`, for a byte-addressed card.
struct SmallGeometry {
    uint32_t c_size = 0, c_size_mult = 0, read_bl_len = 9;
    uint64_t bytes = 0;
};
// Tries both block lengths with each multiplier and keeps the largest capacity. On a tie the
// earlier, smaller block length stays, so 1 GiB uses 512-byte blocks while 2 GiB needs 1024. The
// result has zero bytes when the image is smaller than the 2 KiB minimum unit.
SmallGeometry small_geometry(uint64_t bytes) {
    SmallGeometry best;
    for (uint32_t bl = 9; bl <= 10; ++bl) {
        for (uint32_t mult = 0; mult <= 7; ++mult) {
            const uint64_t unit = 1ull << (mult + 2 + bl);
            // C_SIZE is a 12-bit field holding the count less one, hence the cap of 4096.
            const uint64_t count = std::min<uint64_t>(4096, bytes / unit);
            if (count > 0 && count * unit > best.bytes) {
                best = {uint32_t(count - 1), mult, bl, count * unit};
            }
        }
    }
    return best;
}

} // namespace

std::string_view to_string(SdCardType type) {
    for (const auto& entry : kTypeNames) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return "?";
}

std::optional<SdCardType> card_type_from(std::string_view name) {
    for (const auto& entry : kTypeNames) {
        if (entry.name == name) {
            return entry.type;
        }
    }
    return std::nullopt;
}

SdCard::SdCard(SdCardType type, CardImage* image, SdCardFaults faults)
    : type_(image ? type : SdCardType::None), image_(image), faults_(faults) {
    // Without an image, or with no card type, the card starts inactive and command never answers.
    if (type_ == SdCardType::None) {
        current_ = SdCardState::Inactive;
        return;
    }
    const uint64_t bytes = image_->blocks() * CardImage::kBlockSize;
    const std::string what =
        "card image " + image_->path().string() + " (" + std::to_string(bytes) + " bytes) ";
    if (high_capacity()) {
        // The floor also keeps blocks / 1024 - 1 in build_registers from wrapping below zero.
        if (bytes < (1u << 20)) {
            throw CardImage::Refused(what + "is too small for a high-capacity card (1 MiB)");
        }
    } else if (bytes > kStandardCapacityLimit) {
        throw CardImage::Refused(what + "is too large for a " + std::string(to_string(type_)) +
                                 " card, which holds at most 2 GiB");
    } else if (small_geometry(bytes).bytes == 0) {
        throw CardImage::Refused(what + "is too small for a card");
    }
    build_registers();
}

// Also selects the addressing: these types take block numbers in read and write commands, the
// others take byte addresses.
bool SdCard::high_capacity() const {
    return type_ == SdCardType::Sdhc || type_ == SdCardType::SdhcUhs || type_ == SdCardType::Emmc;
}

// Fills the registers from the card type and image size, and sets capacity_blocks_, the limit that
// data transfers check. That limit can be lower than the image size, because it follows what the
// CSD can express.
void SdCard::build_registers() {
    const uint64_t blocks = image_->blocks();
    cid_ = {};
    csd_ = {};
    struct SdId {
        uint8_t mid;
        std::string_view oid, pnm;
        uint8_t prv;
        uint32_t psn;
        uint32_t year, month;
    };
    if (!is_mmc()) {
        static constexpr SdId kIds[] = {
            {0x1D, "AD", "SDC1X", 0x10, 0x00001234, 2009, 6},
            {0x02, "TM", "SA02G", 0x21, 0x2A3B4C5D, 2012, 3},
            {0x03, "SD", "SU16G", 0x80, 0x1E2F3A4B, 2019, 11},
            {0x27, "PH", "SD16G", 0x30, 0x5C6D7E8F, 2023, 5},
        };
        // The table must follow the enumerators from SdV1 to SdhcUhs in order, because the type is
        // used as its index.
        const SdId& id = kIds[int(type_) - int(SdCardType::SdV1)];
        put(cid_, 127, 120, id.mid);
        put(cid_, 119, 104, text_bits(id.oid));
        put(cid_, 103, 64, text_bits(id.pnm));
        put(cid_, 63, 56, id.prv);
        put(cid_, 55, 24, id.psn);
        // The year is stored as an offset from 2000, so 2019 becomes 19.
        put(cid_, 19, 12, id.year - 2000);
        put(cid_, 11, 8, id.month);
    } else {
        const bool emmc = type_ == SdCardType::Emmc;
        put(cid_, 127, 120, emmc ? 0x15 : 0x11);
        put(cid_, 113, 112, emmc ? 1 : 0); // BGA or removable card
        put(cid_, 111, 104, emmc ? 0x01 : 0x00);
        put(cid_, 103, 56, text_bits(emmc ? "8GTF4R" : "MMC02G"));
        put(cid_, 55, 48, emmc ? 0x10 : 0x42);
        put(cid_, 47, 16, emmc ? 0x4E5F6071 : 0x00C0FFEE);
        put(cid_, 15, 12, emmc ? 7 : 2); // month
        put(cid_, 11, 8, emmc ? 9 : 11); // years from 2013 (eMMC) or 1997
    }
    seal(cid_);

    if (type_ == SdCardType::Sdhc || type_ == SdCardType::SdhcUhs) {
        // Capacity counts in units of 1024 blocks, rounded down. An image of 100000 blocks gives
        // 97 units, so C_SIZE is 96 and the card offers 99328 blocks; the rest cannot be reached.
        const uint64_t c_size = blocks / 1024 - 1;
        capacity_blocks_ = (c_size + 1) * 1024;
        put(csd_, 127, 126, 1);
        put(csd_, 119, 112, 0x0E); // TAAC: 1 ms
        put(csd_, 103, 96, 0x32);  // TRAN_SPEED: 25 MHz
        put(csd_, 95, 84, 0x5B5);  // command classes
        put(csd_, 83, 80, 9);      // READ_BL_LEN
        put(csd_, 69, 48, c_size);
        put(csd_, 46, 46, 1);    // ERASE_BLK_EN
        put(csd_, 45, 39, 0x7F); // SECTOR_SIZE
        put(csd_, 28, 26, 2);    // R2W_FACTOR
        put(csd_, 25, 22, 9);    // WRITE_BL_LEN
    } else {
        const bool emmc = type_ == SdCardType::Emmc;
        // For eMMC the size fields are set to their maximum, and the real size goes into SEC_COUNT
        // below. The other types get a geometry that fits the image.
        const SmallGeometry g =
            emmc ? SmallGeometry{0xFFF, 7, 9, 0} : small_geometry(blocks * CardImage::kBlockSize);
        // Rounded down to the chosen geometry, so the card never offers less or more than its CSD
        // says. Only eMMC offers the image's full block count.
        capacity_blocks_ = emmc ? blocks : g.bytes / CardImage::kBlockSize;
        put(csd_, 127, 126, is_mmc() ? 2 : 0);
        if (is_mmc()) {
            put(csd_, 125, 122, 4); // SPEC_VERS: 4.x, EXT_CSD present
        }
        put(csd_, 119, 112, 0x26); // TAAC: 1.5 ms
        put(csd_, 103, 96, 0x32);
        put(csd_, 95, 84, is_mmc() ? 0x8F5 : 0x5B5);
        put(csd_, 83, 80, g.read_bl_len);
        put(csd_, 73, 62, g.c_size);
        put(csd_, 61, 59, 6);
        put(csd_, 58, 56, 6);
        put(csd_, 55, 53, 6);
        put(csd_, 52, 50, 6);
        put(csd_, 49, 47, g.c_size_mult);
        put(csd_, 46, 46, 1);
        put(csd_, 45, 39, 0x1F);
        put(csd_, 28, 26, 4);
        put(csd_, 25, 22, g.read_bl_len);
    }
    seal(csd_);

    // SCR: structure 0, physical layer 2.00 (1.01 for version 1 cards), 1- and 4-bit bus.
    scr_ = {};
    put_bytes(scr_, 59, 56, type_ == SdCardType::SdV1 ? 1 : 2);
    put_bytes(scr_, 54, 52, high_capacity() ? 3 : 2);
    put_bytes(scr_, 51, 48, 0x5);
    put_bytes(scr_, 47, 47, high_capacity() ? 1 : 0);

    // SD status, without the bus width (filled in when read).
    sd_status_ = {};
    const bool uhs = type_ == SdCardType::SdhcUhs;
    put_bytes(sd_status_, 447, 440, high_capacity() ? (uhs ? 4 : 2) : 0); // class 10 / 4
    put_bytes(sd_status_, 439, 432, high_capacity() ? 0xFF : 0);
    put_bytes(sd_status_, 431, 428, high_capacity() ? 9 : 0); // AU 4 MiB
    put_bytes(sd_status_, 423, 408, 0x0200);
    put_bytes(sd_status_, 407, 402, 0x10);
    put_bytes(sd_status_, 401, 400, 1);
    put_bytes(sd_status_, 399, 396, uhs ? 1 : 0);
    put_bytes(sd_status_, 395, 392, uhs ? 9 : 0);
    put_bytes(sd_status_, 391, 384, uhs ? 10 : 0);

    // EXT_CSD of the MMC types.
    ext_csd_ = {};
    if (is_mmc()) {
        const bool emmc = type_ == SdCardType::Emmc;
        const uint32_t sectors = emmc ? uint32_t(blocks) : 0;
        // Least significant byte first, unlike the CID and CSD. It stays zero for the removable
        // MMC type, whose size is in the CSD.
        for (int i = 0; i < 4; ++i) {
            ext_csd_[212 + i] = uint8_t(sectors >> (8 * i)); // SEC_COUNT
        }
        ext_csd_[192] = emmc ? 8 : 2;       // EXT_CSD_REV
        ext_csd_[194] = 2;                  // CSD_STRUCTURE
        ext_csd_[196] = emmc ? 0x07 : 0x03; // DEVICE_TYPE: HS26, HS52 (+ DDR52)
        ext_csd_[202] = 0x21;               // PWR_CL_52_360: 4 bits class 1, 8 bits 2
        ext_csd_[203] = 0x10;               // PWR_CL_26_360
        ext_csd_[239] = emmc ? 0x32 : 0;    // PWR_CL_DDR_52_360
        ext_csd_[160] = 0x07;               // PARTITIONING_SUPPORT
        ext_csd_[224] = 0x01;               // HC_ERASE_GRP_SIZE
        ext_csd_[504] = 0x01;               // S_CMD_SET
    }
}

uint32_t SdCard::ocr() const {
    uint32_t value = kVoltageWindow;
    // An SD card shows its high-capacity bit only after the host has announced support through
    // ACMD41; eMMC shows it regardless. The power-up bit is not set here but added by r3.
    if (high_capacity() && (is_mmc() || high_capacity_host_)) {
        value |= kOcrCcs;
    }
    if (type_ == SdCardType::SdhcUhs) {
        value |= kOcrS18A;
    }
    if (is_mmc()) {
        value |= 0x80; // 1.7-1.95 V
    }
    return value;
}

// Nothing runs when a busy period ends. The move from programming back to transfer is worked out
// whenever someone asks, and settle stores it at the start of a command.
SdCardState SdCard::state(uint64_t now_ns) const {
    if (current_ == SdCardState::Programming && !busy(now_ns)) {
        return SdCardState::Transfer;
    }
    return current_;
}

void SdCard::settle(uint64_t now_ns) {
    current_ = state(now_ns);
}

uint32_t SdCard::status_word() const {
    // A response shows the state in which the card received the command.
    uint32_t status = pending_errors_ | (uint32_t(received_state_) << card_status::StateShift);
    if (received_state_ != SdCardState::Programming) {
        status |= card_status::ReadyForData;
    }
    if (app_status_) {
        status |= card_status::AppCmd;
    }
    return status;
}

// Errors left by earlier blocks or switches are reported once and then cleared. Those passed in
// extra belong to this response alone and are not kept.
CardResponse SdCard::r1(uint32_t extra) {
    CardResponse response;
    response.words[0] = status_word() | extra;
    pending_errors_ = 0;
    return response;
}

CardResponse SdCard::r2(const std::array<uint32_t, 4>& reg) const {
    CardResponse response;
    response.long_response = true;
    response.words = reg;
    return response;
}

// The first call starts the power-up clock. The host repeats its command until kPowerUpNs has
// passed, when the response gains the power-up bit and the card becomes ready.
CardResponse SdCard::r3(uint64_t now_ns) {
    if (!power_up_started_ns_) {
        power_up_started_ns_ = now_ns;
    }
    CardResponse response;
    response.words[0] = ocr();
    if (now_ns - *power_up_started_ns_ >= kPowerUpNs) {
        response.words[0] |= kOcrBusy;
        current_ = SdCardState::Ready;
    }
    return response;
}

// An empty result means the card gives no response. That is normal for CMD0 or a deselection, and
// is also how a command in the wrong state is refused.
std::optional<CardResponse> SdCard::command(uint32_t index, uint32_t argument, uint64_t now_ns) {
    if (current_ == SdCardState::Inactive) {
        return std::nullopt;
    }
    ++commands_;
    // With a setting of 5 the first five commands are handled, and from the sixth on the card
    // ignores them without changing state.
    if (faults_.silent_after != 0 && commands_ > faults_.silent_after) {
        return std::nullopt;
    }
    settle(now_ns);
    // Saved before a handler can change current_, because responses report the state in which the
    // command arrived.
    received_state_ = current_;
    // The prefix covers just one command, whether or not that command turns out to be an
    // application one.
    const bool app = app_command_;
    app_command_ = false;
    std::optional<CardResponse> response;
    const bool app_index = index == 6 || index == 13 || index == 41 || index == 51;
    if (app && app_index) {
        // The added 0x100 keeps application commands apart from plain ones with the same number.
        // After CMD55, an index outside the four above is handled as a plain command.
        response = sd_command(index | 0x100u, argument, now_ns);
    } else {
        bool handled = false;
        response = common_command(index, argument, now_ns, handled);
        if (!handled) {
            response = is_mmc() ? mmc_command(index, argument, now_ns)
                                : sd_command(index, argument, now_ns);
        }
    }
    if (response) {
        ++answered_;
    }
    // APP_CMD is shown in the response of CMD55 and of the application command after it.
    app_status_ = app_command_;
    return response;
}

// Commands that SD and MMC cards answer alike.
std::optional<CardResponse> SdCard::common_command(uint32_t index, uint32_t argument,
                                                   uint64_t now_ns, bool& handled) {
    // A refusal for the wrong state still counts as handled, so the command is not offered to the
    // SD or MMC handler as well.
    handled = true;
    const SdCardState s = current_;
    switch (index) {
    case 0: // GO_IDLE_STATE
        current_ = SdCardState::Idle;
        rca_ = 0;
        bus_width_ = 1;
        ddr_ = false;
        block_length_ = 512;
        // The host has to wait through the power-up time again after a reset.
        power_up_started_ns_.reset();
        if (is_mmc()) {
            // These mode bytes must return to zero together with bus_width_ and ddr_. A leftover
            // HS_TIMING would let a later switch to dual data rate pass its timing check.
            ext_csd_[183] = ext_csd_[185] = ext_csd_[187] = 0;
        }
        return std::nullopt;
    case 2: // ALL_SEND_CID
        if (s != SdCardState::Ready) {
            return std::nullopt;
        }
        current_ = SdCardState::Identification;
        return r2(cid_);
    case 9: // SEND_CSD
        if (s != SdCardState::Standby || !addressed(argument)) {
            return std::nullopt;
        }
        return r2(csd_);
    case 7: // SELECT/DESELECT_CARD
        if (s == SdCardState::Standby && addressed(argument)) {
            current_ = SdCardState::Transfer;
            return r1();
        }
        // Selecting another card deselects this one. If it is still programming it goes to the
        // disconnected state instead of standby.
        if ((s == SdCardState::Transfer || s == SdCardState::Programming) && !addressed(argument)) {
            current_ =
                s == SdCardState::Programming ? SdCardState::Disconnected : SdCardState::Standby;
            return std::nullopt; // a deselected card does not answer
        }
        return std::nullopt;
    case 13: // SEND_STATUS
        if (s == SdCardState::Idle || s == SdCardState::Ready || s == SdCardState::Identification ||
            !addressed(argument)) {
            return std::nullopt;
        }
        return r1();
    case 12: // STOP_TRANSMISSION
        if (s == SdCardState::Sending) {
            current_ = SdCardState::Transfer;
            return r1();
        }
        // Stopping a write makes the card busy until the last block's deadline, or just until now
        // if that has already passed.
        if (s == SdCardState::Receiving) {
            current_ = SdCardState::Programming;
            busy_until_ns_ = std::max(busy_until_ns_, now_ns);
            return r1();
        }
        return std::nullopt;
    case 16: // SET_BLOCKLEN
        if (s != SdCardState::Transfer) {
            return std::nullopt;
        }
        // eMMC accepts 512 only. The high-capacity SD types accept shorter lengths, but their
        // transfers use 512-byte blocks regardless. A refused length leaves the old one in force.
        if (argument == 0 || argument > 512 || (high_capacity() && argument != 512 && is_mmc())) {
            return r1(card_status::BlockLenError);
        }
        block_length_ = argument;
        return r1();
    case 17: // READ_SINGLE_BLOCK
    case 18: // READ_MULTIPLE_BLOCK
    case 24: // WRITE_BLOCK
    case 25: // WRITE_MULTIPLE_BLOCK
        if (s != SdCardState::Transfer) {
            return std::nullopt;
        }
        return start_block_transfer(index, argument);
    case 55: // APP_CMD
        // Left unhandled, so it reaches mmc_command, which does not know it and stays silent.
        if (is_mmc()) {
            handled = false;
            return std::nullopt;
        }
        if (s != SdCardState::Idle && !addressed(argument) && s != SdCardState::Ready) {
            return std::nullopt;
        }
        app_command_ = true;
        // Set before the response is built, so the answer to CMD55 already shows the bit.
        app_status_ = true;
        return r1();
    default:
        handled = false;
        return std::nullopt;
    }
}

// Checks the address and sets up a block read or write. A refused command answers with an error
// bit and leaves the card in the transfer state, with no data to follow.
std::optional<CardResponse> SdCard::start_block_transfer(uint32_t index, uint32_t argument) {
    // On a byte-addressed card, argument 1536 means block 3; on a high-capacity card it means
    // block 1536.
    const uint64_t block = high_capacity() ? argument : argument / CardImage::kBlockSize;
    if (!high_capacity() && argument % block_length_ != 0) {
        return r1(card_status::AddressError);
    }
    if (block >= capacity_blocks_) {
        return r1(card_status::OutOfRange);
    }
    if (!high_capacity() && block_length_ != CardImage::kBlockSize) {
        return r1(card_status::BlockLenError); // partial blocks are not offered
    }
    CardResponse response = r1();
    next_block_ = block;
    multiple_ = index == 18 || index == 25;
    start_data(index < 24 ? SdCardState::Sending : SdCardState::Receiving, CardImage::kBlockSize);
    return response;
}

// Begins a data phase. Non-empty data marks a register read, which the block calls tell from an
// image transfer by that alone.
void SdCard::start_data(SdCardState state, uint32_t block_size, std::vector<uint8_t> data) {
    current_ = state;
    data_block_size_ = block_size;
    register_data_ = std::move(data);
    blocks_done_ = 0;
    // Register reads count as transfers too, so the position of an injected fault must allow for
    // them. If both faults name the same transfer, the CRC error wins.
    ++transfers_;
    transfer_fault_ = BlockResult::Ok;
    if (transfers_ == faults_.data_crc_error_at) {
        transfer_fault_ = BlockResult::CrcError;
    } else if (transfers_ == faults_.data_timeout_at) {
        transfer_fault_ = BlockResult::NoData;
    }
}

std::optional<CardResponse> SdCard::sd_command(uint32_t index, uint32_t argument, uint64_t now_ns) {
    const SdCardState s = current_;
    switch (index) {
    case 8: // SEND_IF_COND
        if (type_ == SdCardType::SdV1 || s != SdCardState::Idle) {
            return std::nullopt;
        }
        if (((argument >> 8) & 0xF) != 0x1) {
            current_ = SdCardState::Inactive; // a voltage it cannot work with
            return std::nullopt;
        }
        {
            CardResponse response;
            // Echoes the voltage field and the check pattern, so 0x1AA comes back as 0x1AA.
            response.words[0] = argument & 0xFFF;
            return response;
        }
    case 3: // SEND_RELATIVE_ADDR
        if (s != SdCardState::Identification && s != SdCardState::Standby) {
            return std::nullopt;
        }
        {
            rca_ = kSdRca;
            const uint32_t status = status_word();
            current_ = SdCardState::Standby;
            CardResponse response;
            // Packs the status into 16 bits below the address: bits 23 and 22 move to 15 and 14,
            // bit 19 moves to 13, and bits 12..0 stay in place.
            response.words[0] = (uint32_t(rca_) << 16) | ((status >> 8) & 0xC000) |
                                ((status >> 6) & 0x2000) | (status & 0x1FFF);
            return response;
        }
    case 0x100 | 41: // SD_SEND_OP_COND
        if (s != SdCardState::Idle && s != SdCardState::Ready) {
            return std::nullopt;
        }
        // An argument without any supported voltage only asks for the OCR. It neither starts the
        // power-up clock nor changes the state.
        if ((argument & kVoltageWindow) == 0) {
            CardResponse response;
            response.words[0] = ocr(); // an inquiry
            return response;
        }
        // Recorded before any response is built, since ocr reads it to decide on the high-capacity
        // bit.
        high_capacity_host_ = (argument & kOcrCcs) != 0;
        if (high_capacity() && !high_capacity_host_) {
            // A high-capacity card never leaves its busy state for a host without support.
            CardResponse response;
            response.words[0] = ocr();
            return response;
        }
        return r3(now_ns);
    case 0x100 | 6: // SET_BUS_WIDTH
        if (s != SdCardState::Transfer || (argument != 0 && argument != 2)) {
            return std::nullopt;
        }
        bus_width_ = argument == 2 ? 4 : 1;
        return r1();
    case 0x100 | 13: { // SD_STATUS
        if (s != SdCardState::Transfer) {
            return std::nullopt;
        }
        CardResponse response = r1();
        // The width goes into a copy, so the stored register keeps its fixed fields whatever the
        // bus is set to.
        std::array<uint8_t, 64> status = sd_status_;
        put_bytes(status, 511, 510, bus_width_ == 4 ? 2 : 0);
        start_data(SdCardState::Sending, 64, {status.begin(), status.end()});
        return response;
    }
    case 0x100 | 51: { // SEND_SCR
        if (s != SdCardState::Transfer) {
            return std::nullopt;
        }
        CardResponse response = r1();
        start_data(SdCardState::Sending, 8, {scr_.begin(), scr_.end()});
        return response;
    }
    default:
        return std::nullopt;
    }
}

std::optional<CardResponse> SdCard::mmc_command(uint32_t index, uint32_t argument,
                                                uint64_t now_ns) {
    const SdCardState s = current_;
    switch (index) {
    case 1: // SEND_OP_COND
        if (s != SdCardState::Idle && s != SdCardState::Ready) {
            return std::nullopt;
        }
        // An MMC card drops out here, where an SD card would treat the same argument as an
        // inquiry.
        if ((argument & kVoltageWindow) == 0) {
            current_ = SdCardState::Inactive;
            return std::nullopt;
        }
        return r3(now_ns);
    case 3: // SET_RELATIVE_ADDR
        // For MMC the host chooses the address, and zero is refused. An SD card picks its own in
        // sd_command.
        if (s != SdCardState::Identification || (argument >> 16) == 0) {
            return std::nullopt;
        }
        rca_ = uint16_t(argument >> 16);
        current_ = SdCardState::Standby;
        return r1();
    case 6: // SWITCH
        if (s != SdCardState::Transfer) {
            return std::nullopt;
        }
        return mmc_switch(argument, now_ns);
    case 8: { // SEND_EXT_CSD
        if (s != SdCardState::Transfer) {
            return std::nullopt;
        }
        CardResponse response = r1();
        // The bytes are copied when the command arrives, so they include the bus width, timing and
        // power class set by earlier switches.
        start_data(SdCardState::Sending, 512, {ext_csd_.begin(), ext_csd_.end()});
        return response;
    }
    default:
        return std::nullopt;
    }
}

// Writes one EXT_CSD byte. Argument 0x03B70200 splits into access 3 (write byte), index 183 and
// value 2, which selects the 8-bit bus. A refused switch still gets a normal response; its error
// shows in the next R1 response, so a host has to ask for the status afterwards.
std::optional<CardResponse> SdCard::mmc_switch(uint32_t argument, uint64_t now_ns) {
    const uint32_t access = (argument >> 24) & 3;
    const uint32_t index = (argument >> 16) & 0xFF;
    const uint8_t value = uint8_t(argument >> 8);
    CardResponse response = r1();
    bool valid = access == 3;
    switch (index) {
    case 183: // BUS_WIDTH
        // Values 0, 1 and 2 mean 1, 4 and 8 bits; 5 and 6 mean 4 and 8 bits at dual data rate.
        valid = valid && (value <= 2 || value == 5 || value == 6);
        if (valid && value >= 5 && !(ext_csd_[196] & 0x04)) {
            valid = false; // no dual data rate on this device
        }
        if (valid && value >= 5 && ext_csd_[185] == 0) {
            valid = false; // dual data rate needs high-speed timing first
        }
        break;
    case 185: // HS_TIMING
        valid = valid && value <= 1 && (value == 0 || (ext_csd_[196] & 0x02));
        break;
    case 187: // POWER_CLASS
        valid = valid && value <= 15;
        break;
    default:
        valid = false;
        break;
    }
    if (!valid) {
        pending_errors_ |= card_status::SwitchError;
        return response;
    }
    ext_csd_[index] = value;
    if (index == 183) {
        // Indexed by the switch value. The zero entries for 3 and 4 are never used, because the
        // check above refuses those values.
        static constexpr uint32_t kWidths[] = {1, 4, 8, 0, 0, 4, 8};
        bus_width_ = kWidths[value];
        ddr_ = value >= 5;
    }
    // The switch takes time like a write does: commands that need the transfer state get no answer
    // until kSwitchNs has passed.
    current_ = SdCardState::Programming;
    busy_until_ns_ = now_ns + kSwitchNs;
    return response;
}

// The injected delay is given in microseconds and applies to each image block, but not to register
// reads.
uint64_t SdCard::access_ns(bool first_block) const {
    const uint64_t slow = uint64_t(faults_.slow_us) * 1000;
    if (!register_data_.empty()) {
        return kNextBlockNs; // registers come at once
    }
    return (first_block ? kReadAccessNs : kNextBlockNs) + slow;
}

// Supplies the next block of a read. NoData means nothing was delivered, either because no read is
// active, a timeout is injected or the read cannot continue.
BlockResult SdCard::send_block(std::span<uint8_t> out) {
    if (current_ != SdCardState::Sending || transfer_fault_ == BlockResult::NoData) {
        return BlockResult::NoData;
    }
    if (!register_data_.empty()) {
        std::copy_n(register_data_.begin(), std::min(out.size(), register_data_.size()),
                    out.begin());
        current_ = SdCardState::Transfer; // a register read is one block
    } else {
        // A multiple read that runs off the end flags the error for the next R1 response. The card
        // stays in the sending state until CMD12 stops it.
        if (next_block_ >= capacity_blocks_ || out.size() != CardImage::kBlockSize) {
            pending_errors_ |= card_status::OutOfRange;
            return BlockResult::NoData;
        }
        image_->read(next_block_++,
                     std::span<uint8_t, CardImage::kBlockSize>(out.data(), out.size()));
        if (!multiple_) {
            current_ = SdCardState::Transfer;
        }
    }
    ++blocks_done_;
    // An injected CRC error is reported only after the data was copied and the position moved on,
    // so the transfer otherwise runs as usual.
    return transfer_fault_ == BlockResult::CrcError ? BlockResult::CrcError : BlockResult::Ok;
}

// Takes one block of a write into the image and starts its programming time. Nothing is stored
// unless the result is Ok.
BlockResult SdCard::receive_block(std::span<const uint8_t> data, uint64_t now_ns) {
    if (current_ != SdCardState::Receiving || transfer_fault_ == BlockResult::NoData) {
        return BlockResult::NoData;
    }
    if (transfer_fault_ == BlockResult::CrcError) {
        return BlockResult::CrcError; // the block is dropped, as a card drops a bad block
    }
    if (next_block_ >= capacity_blocks_ || data.size() != CardImage::kBlockSize) {
        pending_errors_ |= card_status::OutOfRange;
        return BlockResult::NoData;
    }
    // Assigned rather than emplaced: clang cannot see the nested struct's default constructor
    // from std::optional while the card's class is still being defined.
    programming_ = Programming{};
    Programming& programming = *programming_;
    programming.block = next_block_++;
    // The old contents must be read before the write below, because lose_power needs them to undo
    // an unfinished block.
    image_->read(programming.block, programming.before);
    std::copy(data.begin(), data.end(), programming.data.begin());
    image_->write(programming.block, programming.data);
    ++blocks_done_;
    // The image already holds the new data at this point; only the deadline marks the block as
    // still being programmed.
    busy_until_ns_ = now_ns + program_ns();
    programming.until_ns = busy_until_ns_;
    if (block_write_) {
        block_write_(programming.block, programming.until_ns);
    }
    // In a multiple write the card keeps receiving, and CMD12 later moves it to programming.
    if (!multiple_) {
        current_ = SdCardState::Programming;
    }
    return BlockResult::Ok;
}

void SdCard::lose_power(uint64_t now_ns) {
    // A finished block leaves its record behind, so the deadline decides whether there is anything
    // to undo. The time must come from the same clock as the one given to receive_block.
    if (!programming_ || now_ns >= programming_->until_ns || !image_) {
        return;
    }
    // The card's controller programs a block into fresh NAND and maps it in only once it is
    // complete, so a block cut mid-program reads back as it was; blocks finished before stay.
    image_->write(programming_->block, programming_->before);
    // Dropping the record keeps a second call from restoring the old contents again.
    programming_.reset();
}

} // namespace sim::parts
