// The card driver on the board: one boot of the sdmmc_scenarios image per case, with a card of
// each type over a small card image, checked by the reports, the serial log, what the
// controller model recorded and the image file afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "boot_harness.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "sdmmc_scenarios.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/sdmmc.h"
#include "sim/parts/card_image.h"
#include "sim/parts/sd_card.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;
using sim::parts::SdCardType;

constexpr uint64_t kImageBytes = 64ull << 20;
constexpr uint32_t kBlock = 512;

// A sparse card image with the pattern both sides know in its first and last blocks.
void make_image(const std::filesystem::path& path, uint64_t bytes) {
    { std::ofstream create(path, std::ios::binary); }
    std::filesystem::resize_file(path, bytes);
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    const uint32_t blocks = uint32_t(bytes / kBlock);
    std::vector<char> block(kBlock);
    for (uint32_t b = 0; b < blocks; ++b) {
        if (b >= kPatternBlocks && b + kPatternBlocks < blocks) {
            b = blocks - kPatternBlocks - 1;
            continue;
        }
        for (uint32_t i = 0; i < kBlock; ++i) {
            block[i] = char(pattern_byte(b, i));
        }
        out.seekp(std::streamoff(uint64_t(b) * kBlock));
        out.write(block.data(), kBlock);
    }
}

std::vector<uint8_t> read_blocks(const std::filesystem::path& path, uint32_t first, uint32_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(uint64_t(first) * kBlock));
    std::vector<uint8_t> bytes(size_t(n) * kBlock);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Card {
    SdCardType type = SdCardType::Sdhc;
    sim::parts::SdCardFaults faults;
    uint64_t image_bytes = kImageBytes;
    bool kernel_event = false; // transfers wait on the kernel's event flag
};

// Boots `s` with `card`; the controller's record goes to transfers.txt and the final bus to
// bus.txt in the board folder.
BootRun boot(SdmmcScenario s, const Card& card = {}) {
    BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 4;
    morvik::testing::write_nvm(setup.board_dir, {.flags = 1}, // debug log level
                               {uint8_t(s), uint8_t(card.kernel_event)});
    if (card.type != SdCardType::None) {
        make_image(setup.board_dir / sim::parts::kCardImageFile, card.image_bytes);
    }
    setup.values.of<sim::parts::SdCardOptions>().type = card.type;
    setup.values.of<sim::parts::SdCardOptions>().faults = card.faults;
    setup.configure = [](sim::Board& board) {
        board.on_boot_end([&board] {
            sim::Sdmmc& sdmmc = *sim::chip(board).sdmmc;
            std::ofstream transfers(board.folder().file("transfers.txt"));
            for (const auto& t : sdmmc.transfers()) {
                transfers << t.command << ' ' << t.argument << ' ' << t.bytes << ' '
                          << (t.to_card ? "w" : "r") << (t.dma ? " dma" : " fifo") << '\n';
            }
            std::ofstream(board.folder().file("bus.txt"))
                << sdmmc.card_clock_hz() << ' ' << sdmmc.bus_width() << ' ' << sdmmc.ddr();
            std::ofstream(board.folder().file("commands.txt")) << sdmmc.commands().size();
        });
    };
    return morvik::testing::boot("sdmmc_scenarios", setup);
}

std::vector<std::string> entries(const BootRun& run, const std::string& tag) {
    std::vector<std::string> lines;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        if (entry.tag == tag) {
            lines.push_back(entry.message);
        }
    }
    return lines;
}
std::vector<std::string> reports(const BootRun& run) {
    return entries(run, "Test");
}
std::vector<std::string> driver_errors(const BootRun& run) {
    std::vector<std::string> lines;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        if (entry.tag == "MavoHalSDMMC" && entry.level == 'E') {
            lines.push_back(entry.message);
        }
    }
    return lines;
}

struct Transfer {
    uint32_t command, argument, bytes;
    std::string direction, path;
    bool operator==(const Transfer&) const = default;
};
void PrintTo(const Transfer& t, std::ostream* out) {
    *out << "CMD" << t.command << "(" << t.argument << ") " << t.bytes << " " << t.direction << " "
         << t.path;
}

// The block transfers of the run (reads and writes of the card's blocks, not registers).
std::vector<Transfer> block_transfers(const BootRun& run) {
    std::istringstream in(read_text(run.board_dir / "transfers.txt"));
    std::vector<Transfer> out;
    Transfer t;
    while (in >> t.command >> t.argument >> t.bytes >> t.direction >> t.path) {
        if (t.command == 17 || t.command == 18 || t.command == 24 || t.command == 25) {
            out.push_back(t);
        }
    }
    return out;
}

std::string type_name(SdCardType type) {
    std::string name(sim::parts::to_string(type));
    std::erase(name, '-');
    return name;
}

// --- Bring-up of every card type --------------------------------------------------------------

// Bits hi..lo of a register of four words, bits 127..96 first.
uint32_t bits(const std::array<uint32_t, 4>& reg, unsigned hi, unsigned lo) {
    uint32_t value = 0;
    for (unsigned bit = hi + 1; bit-- > lo;) {
        value = (value << 1) | ((reg[3 - bit / 32] >> (bit % 32)) & 1);
    }
    return value;
}

struct BringUpCase {
    SdCardType type;
    unsigned version, kind, speed;
    uint32_t card_clock_hz;
    bool ddr;
    std::vector<std::string> path_logs; // debug lines of the path taken
};
void PrintTo(const BringUpCase& c, std::ostream* out) {
    *out << sim::parts::to_string(c.type);
}

const std::vector<std::string> kMmcAttempt = {"sdmmc_mmc_power_on failed with error 0x00000004",
                                              "sdmmc_init_mmc failed"};
const std::vector<std::string> kSdV1Path = {"MMC init failed, trying SD card",
                                            "No response to CMD8, assume SD card v1.x"};
const std::vector<std::string> kSdV2Path = {"MMC init failed, trying SD card",
                                            "Response to CMD8, assume SD card v2.x"};

class SdmmcBringUp : public ::testing::TestWithParam<BringUpCase> {};

TEST_P(SdmmcBringUp, FindsTheCardsCapacityIdentityAndClock) {
    const BringUpCase& c = GetParam();
    const BootRun run = boot(SdmmcScenario::BringUp, {.type = c.type});
    // What the Part's rules give for the card's own registers.
    const auto dir = morvik::testing::fresh_board_dir();
    make_image(dir / "card.img", kImageBytes);
    sim::parts::CardImage image(dir / "card.img");
    const sim::parts::SdCard card(c.type, &image);
    const auto& cid = card.cid();
    char line[200];
    snprintf(line, sizeof line,
             "mid %02x oem %02x%02x name %02x%02x%02x%02x%02x rev %u.%u serial %08x date %u/%u",
             bits(cid, 127, 120), bits(cid, 119, 112), bits(cid, 111, 104), bits(cid, 103, 96),
             bits(cid, 95, 88), bits(cid, 87, 80), bits(cid, 79, 72), bits(cid, 71, 64),
             bits(cid, 63, 60), bits(cid, 59, 56), bits(cid, 55, 24), bits(cid, 11, 8),
             2000 + bits(cid, 19, 12));
    const uint64_t blocks = kImageBytes / kBlock;
    EXPECT_EQ(card.capacity_blocks(), blocks);
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "init 0 alive 1",
                                "blocks " + std::to_string(blocks) + " size 512 version " +
                                    std::to_string(c.version) + " type " + std::to_string(c.kind) +
                                    " speed " + std::to_string(c.speed),
                                line,
                                "scenario 1 done",
                            }));
    EXPECT_EQ(read_text(run.board_dir / "bus.txt"),
              std::to_string(c.card_clock_hz) + " 4 " + (c.ddr ? "1" : "0"));
    std::vector<std::string> debug;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        if (entry.tag == "MavoHalSDMMC" &&
            (entry.level == 'D' || entry.message.find("MMC") != std::string::npos)) {
            debug.push_back(entry.message);
        }
    }
    EXPECT_EQ(debug, c.path_logs);
    // An SD card first fails the MMC path: it does not answer CMD1.
    const bool mmc = c.type == SdCardType::Mmc || c.type == SdCardType::Emmc;
    EXPECT_EQ(driver_errors(run), mmc ? std::vector<std::string>{} : kMmcAttempt) << run.serial;
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, SdmmcBringUp,
    ::testing::Values(
        // SD cards: divider 3 (26.7 MHz) at normal speed, 1 (80 MHz) at high, 0 for UHS.
        BringUpCase{SdCardType::SdV1, 0, 0, 0, 26'666'666, false, kSdV1Path},
        BringUpCase{SdCardType::SdV2, 1, 0, 0, 26'666'666, false, kSdV2Path},
        BringUpCase{SdCardType::Sdhc, 1, 1, 1, 80'000'000, false, kSdV2Path},
        BringUpCase{SdCardType::SdhcUhs, 1, 1, 2, 160'000'000, false, kSdV2Path},
        // MMC: high-speed timing at 40 MHz; the eMMC also at dual data rate.
        BringUpCase{SdCardType::Mmc, 0, 2, 0, 40'000'000, false, {"Found low capacity MMC"}},
        BringUpCase{SdCardType::Emmc, 0, 3, 0, 40'000'000, true, {"Found high capacity MMC"}}),
    [](const auto& test) { return type_name(test.param.type); });

TEST(SdmmcBringUp, AnEmptySlotFailsBothPathsAndLeavesTheCardNotAlive) {
    const BootRun run = boot(SdmmcScenario::BringUp, {.type = SdCardType::None});
    const auto lines = reports(run);
    ASSERT_EQ(lines.size(), 3u) << run.serial;
    EXPECT_EQ(lines[0], "init 32 alive 0"); // a command timeout is "other"
    EXPECT_EQ(lines[1], "info 31");
    const auto errors = driver_errors(run);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "sdmmc_mmc_power_on failed with error 0x00000004",
                          "sdmmc_init_mmc failed",
                          "sdmmc_power_on failed with error 0x00000004",
                          "sdmmc_init_card failed",
                          "SD card init failed",
                      }));
}

TEST(SdmmcBringUp, ACardThatFallsSilentFailsItsBringUp) {
    const BootRun run =
        boot(SdmmcScenario::BringUp, {.type = SdCardType::Sdhc, .faults = {.silent_after = 40}});
    const auto lines = reports(run);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0], "init 0 alive 1") << run.serial;
    EXPECT_EQ(lines[0].substr(lines[0].size() - 7), "alive 0");
    const auto errors = driver_errors(run);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "SD card init failed");
}

// --- Block transfers -----------------------------------------------------------------------

struct AddressCase {
    SdCardType type;
    uint32_t unit; // the argument per block: 1 for high capacity, 512 for byte addresses
};
void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << sim::parts::to_string(c.type);
}
class SdmmcReads : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SdmmcReads, AlignedBuffersTakeOneTransferUnalignedOnesOneBlockEach) {
    const AddressCase& c = GetParam();
    const BootRun run = boot(SdmmcScenario::Reads, {.type = c.type});
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "init 0 alive 1",
                                "aligned read 0, 0 bytes differ",
                                "unaligned read 0, 0 bytes differ",
                                "empty read 0",
                                "scenario 2 done",
                            }))
        << run.serial;
    std::vector<Transfer> expected = {{18, 3 * c.unit, 8 * kBlock, "r", "dma"}};
    for (uint32_t b = 3; b < 11; ++b) {
        expected.push_back({17, b * c.unit, kBlock, "r", "dma"});
    }
    EXPECT_EQ(block_transfers(run), expected);
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, SdmmcReads,
    ::testing::Values(AddressCase{SdCardType::SdV1, 512}, AddressCase{SdCardType::SdV2, 512},
                      AddressCase{SdCardType::Sdhc, 1}, AddressCase{SdCardType::SdhcUhs, 1},
                      AddressCase{SdCardType::Mmc, 512}, AddressCase{SdCardType::Emmc, 1}),
    [](const auto& test) { return type_name(test.param.type); });

TEST(SdmmcReads, TheLastBlockReadsAndOnePastItIsRefused) {
    const BootRun run = boot(SdmmcScenario::LastBlock);
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "init 0 alive 1",
                                "last block 0, 0 bytes differ",
                                "past the end 26 alive 1",
                                "write past the end 26",
                                "scenario 3 done",
                            }));
    auto expected_errors = kMmcAttempt;
    expected_errors.insert(expected_errors.end(), {"Address out of range", "Address out of range"});
    EXPECT_EQ(driver_errors(run), expected_errors);
    // Nothing went to the card for the refused calls.
    const uint32_t last = uint32_t(kImageBytes / kBlock) - 1;
    EXPECT_EQ(block_transfers(run), (std::vector<Transfer>{{17, last, kBlock, "r", "dma"}}));
}

TEST(SdmmcWrites, BlocksReachTheImageFileAndReadBack) {
    const BootRun run = boot(SdmmcScenario::Writes, {.type = SdCardType::SdV2});
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "init 0 alive 1",
                                "aligned write 0 read 0 same 1",
                                "unaligned write 0 read 0 same 1",
                                "single write 0",
                                "scenario 4 done",
                            }));
    const auto t = block_transfers(run);
    ASSERT_EQ(t.size(), 9u);
    EXPECT_EQ(t[0], (Transfer{25, 100 * kBlock, 4 * kBlock, "w", "dma"}));
    EXPECT_EQ(t[2], (Transfer{24, 200 * kBlock, kBlock, "w", "dma"}));
    EXPECT_EQ(t[4], (Transfer{24, 202 * kBlock, kBlock, "w", "dma"}));
    EXPECT_EQ(t[8], (Transfer{24, 7 * kBlock, kBlock, "w", "dma"}));
    // The image holds what was written (the same fill the image used).
    const auto file = run.board_dir / sim::parts::kCardImageFile;
    const auto at100 = read_blocks(file, 100, 4);
    for (size_t i = 0; i < at100.size(); ++i) {
        ASSERT_EQ(at100[i], uint8_t(i * 13 + 1 + (i >> 9))) << i;
    }
    const auto at7 = read_blocks(file, 7, 1);
    EXPECT_EQ(at7[5], uint8_t(5 * 13 + 3));
    // Blocks around the written ones keep the pattern.
    EXPECT_EQ(read_blocks(file, 8, 1)[0], pattern_byte(8, 0));
}

// --- Errors --------------------------------------------------------------------------------

TEST(SdmmcErrors, TranslationOfControllerErrorBits) {
    const BootRun run = boot(SdmmcScenario::Translate);
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "translate 0 0",
                                "translate 1 32",        // command CRC: other
                                "translate 2 1",         // data CRC
                                "translate 4 32",        // command response timeout: other
                                "translate 8 2",         // data timeout
                                "translate 10 3",        // TX underrun
                                "translate 20 4",        // RX overrun
                                "translate 40 5",        // address misaligned
                                "translate 80 6",        // block length
                                "translate 2000 12",     // illegal command
                                "translate 1000000 23",  // invalid voltage range
                                "translate 2000000 24",  // address out of range
                                "translate 8000000 26",  // parameter
                                "translate 40000000 29", // DMA
                                "translate 80000000 30", // timeout
                                "translate a 32",        // two bits at once
                                "translate 3 32",
                                "scenario 5 done",
                            }));
}

struct FaultCase {
    const char* name;
    sim::parts::SdCardFaults faults;
    int error;
};
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}
class SdmmcTransferFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SdmmcTransferFault, MarksTheCardNotAliveAndInfoAnswersAbsent) {
    FaultCase c = GetParam();
    if (c.faults.silent_after == 1) {
        // Silent from the first command after bring-up: count the bring-up's commands.
        const BootRun up = boot(SdmmcScenario::BringUp);
        c.faults.silent_after = uint32_t(std::stoul(read_text(up.board_dir / "commands.txt")));
    }
    const BootRun run = boot(SdmmcScenario::TransferFault, {.faults = c.faults});
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "init 0 alive 1",
                                "read " + std::to_string(c.error) + " alive 0",
                                "info 31",
                                "scenario 6 done",
                            }))
        << run.serial;
    const auto errors = driver_errors(run);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("for 4 blocks at 0x0000000a"), std::string::npos) << errors.back();
}

// Bring-up reads the SD status and the SCR: the block read is the card's third transfer.
INSTANTIATE_TEST_SUITE_P(Faults, SdmmcTransferFault,
                         ::testing::Values(FaultCase{"DataTimeout", {.data_timeout_at = 3}, 2},
                                           FaultCase{"DataCrc", {.data_crc_error_at = 3}, 1},
                                           FaultCase{"SilentAfterBringUp", {.silent_after = 1}, 32},
                                           // 100 ms to each block: more than the 5 000 000
                                           // clocks of the data timer at 80 MHz.
                                           FaultCase{
                                               "SlowerThanTheDataTimer", {.slow_us = 100'000}, 2}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace

namespace {

// After a write the driver waits for the card to leave its programming state, for the call's
// timeout in milliseconds: a card that takes 20 ms is waited for, one that takes longer than
// the timeout fails the call and is no longer alive.
struct SlowCase {
    const char* name;
    uint32_t slow_us;
    std::string report;
    bool wait_failed;
};
void PrintTo(const SlowCase& c, std::ostream* out) {
    *out << c.name;
}
class SdmmcProgramming : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SdmmcProgramming, TheCardStateWaitTakesTheTimeoutInMilliseconds) {
    const SlowCase& c = GetParam();
    const BootRun run = boot(SdmmcScenario::SlowWrite, {.faults = {.slow_us = c.slow_us}});
    EXPECT_EQ(reports(run),
              (std::vector<std::string>{"init 0 alive 1", c.report, "scenario 9 done"}))
        << run.serial;
    const auto errors = driver_errors(run);
    const bool failed = std::find(errors.begin(), errors.end(),
                                  "sdmmc_wait_for_transfer_state failed after DMA for 1 blocks at "
                                  "0x0000000a") != errors.end();
    EXPECT_EQ(failed, c.wait_failed) << ::testing::PrintToString(errors);
}

INSTANTIATE_TEST_SUITE_P(Cards, SdmmcProgramming,
                         ::testing::Values(SlowCase{"Within", 20'000, "write 0 alive 1", false},
                                           SlowCase{"Beyond", 80'000, "write 30 alive 0", true}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace

namespace {

TEST(SdmmcKernelEvent, TransfersCompleteThroughTheEventFlagAsThroughThePolledWord) {
    const BootRun run = boot(SdmmcScenario::Reads, {.kernel_event = true});
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "init 0 alive 1",
                                "aligned read 0, 0 bytes differ",
                                "unaligned read 0, 0 bytes differ",
                                "empty read 0",
                                "scenario 2 done",
                            }))
        << run.serial;
    EXPECT_EQ(block_transfers(run).size(), 9u);
    const BootRun fault = boot(SdmmcScenario::TransferFault,
                               {.faults = {.data_timeout_at = 3}, .kernel_event = true});
    EXPECT_EQ(reports(fault), (std::vector<std::string>{
                                  "init 0 alive 1",
                                  "read 2 alive 0",
                                  "info 31",
                                  "scenario 6 done",
                              }))
        << fault.serial;
}

TEST(SdmmcDiskGlue, AnswersAsTheFileSystemExpectsBeforeAndAfterBringUp) {
    const BootRun run = boot(SdmmcScenario::DiskGlue);
    const uint64_t blocks = kImageBytes / kBlock;
    EXPECT_EQ(reports(run), (std::vector<std::string>{
                                "before: status 1 ioctl 3",
                                "init 0 alive 1",
                                "after: init 0 status 0 sync 0 trim 4",
                                "sectors 0 " + std::to_string(blocks) + " size 0 512 erase 0 512",
                                "read 0, 0 bytes differ; unlinked drive 4",
                                "past the end 1",
                                "scenario 10 done",
                            }))
        << run.serial;
}

} // namespace
