// The card models on their own: the state machine of identification and data transfer, the
// registers they answer with, what they refuse, and the image file below them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "sim/parts/card_image.h"
#include "sim/parts/sd_card.h"

namespace {

using sim::parts::BlockResult;
using sim::parts::CardImage;
using sim::parts::SdCard;
using sim::parts::SdCardState;
using sim::parts::SdCardType;
namespace card_status = sim::parts::card_status;

constexpr uint64_t kMs = 1'000'000;

class ImageFile {
  public:
    explicit ImageFile(uint64_t bytes) {
        path_ = std::filesystem::temp_directory_path() /
                ("sd_card_test_" + std::to_string(getpid()) + "_" + std::to_string(next_++));
        { std::ofstream create(path_); }
        std::filesystem::resize_file(path_, bytes);
    }
    ~ImageFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    static inline int next_ = 0;
    std::filesystem::path path_;
};

uint32_t bits(const std::array<uint32_t, 4>& reg, unsigned hi, unsigned lo) {
    uint32_t value = 0;
    for (unsigned bit = hi + 1; bit-- > lo;) {
        value = (value << 1) | ((reg[3 - bit / 32] >> (bit % 32)) & 1);
    }
    return value;
}

uint32_t state_of(uint32_t status) {
    return (status >> card_status::StateShift) & 0xF;
}

// Brings an SD card to the transfer state the way a host does; returns its RCA.
uint16_t select_sd(SdCard& card, uint64_t& now) {
    card.command(0, 0, now);
    card.command(8, 0x1AA, now);
    for (;; now += kMs) {
        card.command(55, 0, now);
        const auto ocr = card.command(41, 0xC1100000, now);
        if (ocr && (ocr->words[0] & (1u << 31))) {
            break;
        }
    }
    card.command(2, 0, now);
    const uint16_t rca = uint16_t(card.command(3, 0, now)->words[0] >> 16);
    card.command(7, uint32_t(rca) << 16, now);
    return rca;
}

TEST(SdCard, IdentificationWalksTheStatesWithRealResponses) {
    ImageFile file(64 << 20);
    CardImage image(file.path());
    SdCard card(SdCardType::Sdhc, &image);
    uint64_t now = 0;
    EXPECT_FALSE(card.command(0, 0, now)); // CMD0 has no response
    const auto r7 = card.command(8, 0x1AA, now);
    ASSERT_TRUE(r7);
    EXPECT_EQ(r7->words[0], 0x1AAu); // voltage accepted, check pattern echoed
    const auto r1 = card.command(55, 0, now);
    ASSERT_TRUE(r1);
    EXPECT_TRUE(r1->words[0] & card_status::AppCmd);
    const auto busy = card.command(41, 0xC1100000, now);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->words[0] & (1u << 31), 0u) << "still powering up";
    now += 11 * kMs;
    card.command(55, 0, now);
    const auto ready = card.command(41, 0xC1100000, now);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->words[0] & 0xC0000000, 0xC0000000) << "ready, high capacity";
    EXPECT_EQ(card.state(now), SdCardState::Ready);
    const auto cid = card.command(2, 0, now);
    ASSERT_TRUE(cid && cid->long_response);
    EXPECT_EQ(cid->words, card.cid());
    EXPECT_EQ(card.state(now), SdCardState::Identification);
    const auto r6 = card.command(3, 0, now);
    ASSERT_TRUE(r6);
    const uint16_t rca = uint16_t(r6->words[0] >> 16);
    EXPECT_NE(rca, 0);
    EXPECT_EQ(state_of(r6->words[0] & 0x1FFF), 2u) << "R6 carries the state it was sent in";
    const auto csd = card.command(9, uint32_t(rca) << 16, now);
    ASSERT_TRUE(csd);
    EXPECT_EQ(bits(csd->words, 127, 126), 1u); // CSD version 2
    EXPECT_EQ((bits(csd->words, 69, 48) + 1) * 1024ull, card.capacity_blocks());
    const auto selected = card.command(7, uint32_t(rca) << 16, now);
    ASSERT_TRUE(selected);
    const auto status = card.command(13, uint32_t(rca) << 16, now);
    ASSERT_TRUE(status);
    EXPECT_EQ(state_of(status->words[0]), 4u); // transfer
}

TEST(SdCard, CommandsIllegalInTheirStateGetNoAnswer) {
    ImageFile file(64 << 20);
    CardImage image(file.path());
    struct Case {
        SdCardType type;
        uint32_t index, argument;
        bool after_selection;
    };
    const Case cases[] = {
        {SdCardType::SdV1, 8, 0x1AA, false},      // version 1 cards do not know CMD8
        {SdCardType::SdV2, 2, 0, false},          // CID before the card is ready
        {SdCardType::SdV2, 17, 0, false},         // a block read in the idle state
        {SdCardType::SdV2, 1, 0x00FF8000, false}, // CMD1 is for MMC
        {SdCardType::Mmc, 55, 0, false},          // MMC has no application commands
        {SdCardType::SdV2, 9, 0xB3680000, true},  // CSD in the transfer state
        {SdCardType::SdV2, 3, 0, true},           // a new address in the transfer state
        {SdCardType::SdV2, 13, 0x12340000, true}, // status for another card's address
        {SdCardType::SdV2, 12, 0, true},          // nothing to stop
    };
    for (const Case& c : cases) {
        SdCard card(c.type, &image);
        uint64_t now = 0;
        if (c.after_selection) {
            select_sd(card, now);
        } else {
            card.command(0, 0, now);
        }
        EXPECT_FALSE(card.command(c.index, c.argument, now))
            << sim::parts::to_string(c.type) << " CMD" << c.index;
    }
}

TEST(SdCard, CapacityInTheRegistersFollowsTheImage) {
    struct Case {
        SdCardType type;
        uint64_t bytes;
        uint64_t blocks; // what the card offers
    };
    const Case cases[] = {
        {SdCardType::SdV1, 64 << 20, 131072},
        {SdCardType::SdV2, 1ull << 31, 4194304},       // 2 GiB with 1024-byte read blocks
        {SdCardType::SdV2, (64 << 20) + 4096, 131072}, // the rest of the file is unused
        {SdCardType::Sdhc, 16ull << 30, 33554432},
        {SdCardType::Mmc, 128 << 20, 262144},
        {SdCardType::Emmc, (64 << 20) + 512, 131073}, // sector count exactly the file
    };
    for (const Case& c : cases) {
        ImageFile file(c.bytes);
        CardImage image(file.path());
        SdCard card(c.type, &image);
        EXPECT_EQ(card.capacity_blocks(), c.blocks) << sim::parts::to_string(c.type);
        const auto& csd = card.csd();
        uint64_t from_csd = 0;
        if (bits(csd, 127, 126) == 1) {
            from_csd = (bits(csd, 69, 48) + 1ull) * 1024;
        } else if (c.type == SdCardType::Emmc) {
            const auto& ext = card.ext_csd();
            from_csd = ext[212] | ext[213] << 8 | ext[214] << 16 | uint64_t(ext[215]) << 24;
        } else {
            from_csd =
                ((bits(csd, 73, 62) + 1ull) << (bits(csd, 49, 47) + 2 + bits(csd, 83, 80))) / 512;
        }
        EXPECT_EQ(from_csd, c.blocks) << sim::parts::to_string(c.type);
    }
}

TEST(SdCard, ImagesThatCannotBeSuchACardAreRefused) {
    ImageFile big(4ull << 30);
    CardImage big_image(big.path());
    EXPECT_THROW(SdCard(SdCardType::SdV2, &big_image), CardImage::Refused);
    EXPECT_THROW(SdCard(SdCardType::Mmc, &big_image), CardImage::Refused);
    EXPECT_NO_THROW(SdCard(SdCardType::Sdhc, &big_image));
    ImageFile odd(1000);
    EXPECT_THROW(CardImage{odd.path()}, CardImage::Refused);
    EXPECT_THROW(CardImage{"/nonexistent/card.img"}, CardImage::Refused);
}

TEST(SdCard, WrittenBlocksAreInTheFileAtOnceAndTheCardProgramsThem) {
    ImageFile file(64 << 20);
    CardImage image(file.path());
    SdCard card(SdCardType::SdV2, &image);
    uint64_t now = 0;
    const uint16_t rca = select_sd(card, now);
    ASSERT_TRUE(card.command(24, 5 * 512, now)); // byte address of block 5
    std::vector<uint8_t> block(512, 0xA5);
    EXPECT_EQ(card.receive_block(block, now), BlockResult::Ok);
    EXPECT_EQ(card.state(now), SdCardState::Programming);
    EXPECT_TRUE(card.busy(now));
    std::ifstream in(file.path(), std::ios::binary);
    in.seekg(5 * 512);
    EXPECT_EQ(in.get(), 0xA5);
    const auto during = card.command(13, uint32_t(rca) << 16, now);
    EXPECT_EQ(state_of(during->words[0]), 7u);
    EXPECT_FALSE(during->words[0] & card_status::ReadyForData);
    now += card.program_ns();
    EXPECT_EQ(state_of(card.command(13, uint32_t(rca) << 16, now)->words[0]), 4u);
    // Out of range and misaligned addresses answer with their error bits and no data.
    const auto far = card.command(17, 131072 * 512, now);
    EXPECT_TRUE(far->words[0] & card_status::OutOfRange);
    EXPECT_FALSE(card.sending());
    const auto odd = card.command(17, 100, now);
    EXPECT_TRUE(odd->words[0] & card_status::AddressError);
}

// A power loss while the card programs a block leaves that block as it was before the write
// (the card maps the new copy in only once it is programmed); a block programmed before keeps
// what was written.
TEST(SdCard, PowerLossWhileProgrammingKeepsTheBlocksOldContents) {
    ImageFile file(64 << 20);
    CardImage image(file.path());
    SdCard card(SdCardType::SdV2, &image);
    uint64_t now = 0;
    select_sd(card, now);
    std::vector<uint64_t> written;
    card.on_block_write([&written](uint64_t block, uint64_t) { written.push_back(block); });
    const std::vector<uint8_t> old(512, 0x3C);
    ASSERT_TRUE(card.command(24, 6 * 512, now));
    ASSERT_EQ(card.receive_block(old, now), BlockResult::Ok);
    now += card.program_ns();
    const std::vector<uint8_t> data(512, 0xA5);
    ASSERT_TRUE(card.command(24, 5 * 512, now));
    ASSERT_EQ(card.receive_block(data, now), BlockResult::Ok);
    now += card.program_ns();
    card.lose_power(now); // programmed by now: kept
    ASSERT_TRUE(card.command(24, 6 * 512, now));
    ASSERT_EQ(card.receive_block(data, now), BlockResult::Ok);
    card.lose_power(now + card.program_ns() / 2);
    EXPECT_EQ(written, (std::vector<uint64_t>{6, 5, 6}));
    std::array<uint8_t, 512> block{};
    image.read(5, block);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0xA5; }));
    image.read(6, block);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0x3C; }));
}

TEST(SdCard, MmcSwitchSetsEcsdBytesAndRefusesWhatTheDeviceCannot) {
    ImageFile file(64 << 20);
    CardImage image(file.path());
    SdCard card(SdCardType::Emmc, &image);
    uint64_t now = 0;
    card.command(0, 0, now);
    card.command(1, 0xC0FF8000, now);
    now += 11 * kMs;
    const auto ocr = card.command(1, 0xC0FF8000, now);
    EXPECT_EQ(ocr->words[0] >> 24, 0xC0u);
    card.command(2, 0, now);
    card.command(3, 2u << 16, now);
    card.command(7, 2u << 16, now);
    auto switch_to = [&](uint32_t index, uint32_t value) {
        card.command(6, 0x03000000 | index << 16 | value << 8, now);
        now += SdCard::kSwitchNs;
        return card.command(13, 2u << 16, now)->words[0];
    };
    // Dual data rate needs high-speed timing first.
    EXPECT_TRUE(switch_to(183, 5) & card_status::SwitchError);
    EXPECT_EQ(card.bus_width(), 1u);
    EXPECT_FALSE(switch_to(185, 1) & card_status::SwitchError);
    EXPECT_FALSE(switch_to(183, 5) & card_status::SwitchError);
    EXPECT_EQ(card.bus_width(), 4u);
    EXPECT_TRUE(card.ddr());
    EXPECT_EQ(card.ext_csd()[185], 1);
    EXPECT_TRUE(switch_to(100, 1) & card_status::SwitchError); // not a writable byte
}

TEST(SdCard, FaultsCountFromOne) {
    ImageFile file(64 << 20);
    CardImage image(file.path());
    SdCard silent(SdCardType::Sdhc, &image, {.silent_after = 3});
    EXPECT_FALSE(silent.command(0, 0, 0));
    EXPECT_TRUE(silent.command(8, 0x1AA, 0));
    EXPECT_TRUE(silent.command(55, 0, 0));
    EXPECT_FALSE(silent.command(55, 0, 0));

    SdCard crc(SdCardType::Sdhc, &image, {.data_crc_error_at = 2});
    uint64_t now = 0;
    select_sd(crc, now);
    std::vector<uint8_t> block(512);
    crc.command(17, 0, now);
    EXPECT_EQ(crc.send_block(block), BlockResult::Ok);
    crc.command(17, 1, now);
    EXPECT_EQ(crc.send_block(block), BlockResult::CrcError);
    crc.command(17, 2, now);
    EXPECT_EQ(crc.send_block(block), BlockResult::Ok);
}

} // namespace
