// The card as others see it after the storage service used it: fsck.exfat on each partition
// and the card tool reading what the device wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage_test_util.h"

namespace {

using storage_test::boot;
using Lines = std::vector<std::string>;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_mbr(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string mbr(512, '\0');
    in.read(mbr.data(), std::streamsize(mbr.size()));
    return mbr;
}

uint32_t le32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

std::filesystem::path blank_card(uint64_t bytes) {
    auto dir = morvik::testing::fresh_board_dir();
    { std::ofstream create(dir / sim::parts::kCardImageFile, std::ios::binary); }
    std::filesystem::resize_file(dir / sim::parts::kCardImageFile, bytes);
    return dir;
}

class StoragePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!storage_test::have("fsck.exfat")) {
            GTEST_SKIP() << "fsck.exfat is not installed (package exfatprogs)";
        }
    }
};

// Files left open for writing are synced by the shutdown; a later request is never served.
TEST_F(StoragePeer, ShutdownSyncsFilesOpenForWritingAndStopsServing) {
    const auto dir = morvik::testing::fresh_board_dir();
    storage_test::create_card(dir / sim::parts::kCardImageFile, "300M");
    const auto b = boot(StorageScenario::Shutdown, dir);
    EXPECT_EQ(b.storage_lines, Lines{"I Storage shutdown done"}) << b.run.serial;
    EXPECT_EQ(b.reports, (Lines{"open for writing 1", "shutdown event handled", "late request sent",
                                "late request still waiting 1", "scenario 5 done"}))
        << b.run.serial;
    std::string out;
    for (int p = 1; p <= 2; ++p) {
        EXPECT_EQ(storage_test::fsck_partition(b.image(), p, &out), 0) << out;
    }
    const auto local = dir / "synced.bin";
    ASSERT_EQ(storage_test::run(storage_test::card_tool() + " get " + b.image() + ":" +
                                    kShutdownFile + " " + local.string(),
                                &out),
              0)
        << out;
    const std::string data = read_file(local);
    ASSERT_EQ(data.size(), kShutdownBytes);
    for (uint32_t i = 0; i < kShutdownBytes; ++i) {
        ASSERT_EQ(uint8_t(data[i]), shutdown_byte(i)) << "at " << i;
    }
}

TEST_F(StoragePeer, A16GBCardPartitionsInto256MiBAndTheRestBothExfat) {
    // A card's capacity comes in 512 KiB units.
    const uint64_t bytes = 16000000000ull / (512 << 10) * (512 << 10);
    const auto dir = blank_card(bytes);
    const auto b = boot(StorageScenario::MakePartitions, dir, sim::parts::SdCardType::Sdhc, 30);
    EXPECT_EQ(b.reports, (Lines{"read-only off 1", "make OK", "scenario 6 done"})) << b.run.serial;
    const std::string mbr = read_mbr(b.image());
    EXPECT_EQ(le32(mbr, 446 + 12), 524288u);
    EXPECT_EQ(le32(mbr, 446 + 8) + 524288u, le32(mbr, 446 + 16 + 8));
    EXPECT_EQ(uint64_t(le32(mbr, 446 + 16 + 8)) + le32(mbr, 446 + 16 + 12), bytes / 512);
    std::string out;
    for (int p = 1; p <= 2; ++p) {
        EXPECT_EQ(storage_test::fsck_partition(b.image(), p, &out), 0) << out;
    }
    EXPECT_EQ(storage_test::run(storage_test::card_tool() + " df " + b.image(), &out), 0) << out;
    EXPECT_NE(out.find("exFAT"), std::string::npos) << out;
}

// A card with no room for the second partition is refused and left as it was.
TEST_F(StoragePeer, ACardOf524288SectorsIsRefusedUntouched) {
    const auto dir = blank_card(524288ull * 512);
    const auto b = boot(StorageScenario::MakePartitions, dir);
    EXPECT_EQ(b.reports, (Lines{"read-only off 1", "make invalid parameter", "scenario 6 done"}))
        << b.run.serial;
    EXPECT_EQ(b.storage_lines.back(),
              "E Card too small to partition: 524288 sectors, more than 524288 needed")
        << b.run.serial;
    const std::string image = read_file(b.image());
    EXPECT_EQ(image.find_first_not_of('\0'), std::string::npos);
}

// A card fault in the middle of the writes: the failing request and every later one answer
// an internal error, and what was closed before is still there on a consistent card.
TEST_F(StoragePeer, CardFaultsMidWriteGiveErrorAnswersAndLeaveTheCardConsistent) {
    const auto clean_dir = morvik::testing::fresh_board_dir();
    storage_test::create_card(clean_dir / sim::parts::kCardImageFile, "300M");
    const auto clean = boot(StorageScenario::CardFault, clean_dir);
    ASSERT_EQ(clean.reports, (Lines{"before 1", "all pieces written", "close 1 OK", "stat after OK",
                                    "scenario 7 done"}))
        << clean.run.serial;
    struct Case {
        const char* name;
        sim::parts::SdCardFaults faults;
    };
    const Case cases[] = {
        {
            "data CRC error",
            {.data_crc_error_at = uint32_t(clean.data_transfers - 12)},
        },
        {
            "silent card",
            {.silent_after = uint32_t(clean.commands - 30)},
        },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = morvik::testing::fresh_board_dir();
        storage_test::create_card(dir / sim::parts::kCardImageFile, "300M");
        const auto b =
            boot(StorageScenario::CardFault, dir, sim::parts::SdCardType::Sdhc, 6, c.faults);
        ASSERT_EQ(b.reports.size(), 5u) << b.run.serial;
        EXPECT_EQ(b.reports[0], "before 1");
        // Some pieces went through before the fault, the rest did not.
        unsigned done = 0;
        char error[40] = {};
        ASSERT_EQ(sscanf(b.reports[1].c_str(), "failed after %u pieces: %39[^\n]", &done, error), 2)
            << b.reports[1];
        EXPECT_GT(done, 0u);
        EXPECT_LT(done, kFaultPieces);
        EXPECT_STREQ(error, "internal error");
        // The file object is refused once the drive is down; the entry goes all the same.
        EXPECT_EQ(b.reports[2], "close 0 invalid parameter");
        EXPECT_EQ(b.reports[3], "stat after internal error") << b.run.serial;
        std::string out;
        for (int p = 1; p <= 2; ++p) {
            EXPECT_EQ(storage_test::fsck_partition(b.image(), p, &out), 0) << out;
        }
        EXPECT_EQ(storage_test::run(
                      storage_test::card_tool() + " cat " + b.image() + ":/ext/before.txt", &out),
                  0);
        EXPECT_EQ(out, "kept");
    }
}

// Formatting "/ext" lets the library choose the type (FAT16 for this small volume) and labels
// it; fsck.fat and the card tool accept it. After an unmount the storage is not ready and the
// mount request is refused by the same check.
TEST_F(StoragePeer, FormatLabelsAndMountsTheVolumeAndAnUnmountedOneStaysNotReady) {
    if (!storage_test::have("fsck.fat")) {
        GTEST_SKIP() << "fsck.fat is not installed (package dosfstools)";
    }
    const auto dir = morvik::testing::fresh_board_dir();
    storage_test::create_card(dir / sim::parts::kCardImageFile, "300M");
    const auto b = boot(StorageScenario::FormatMount, dir);
    EXPECT_EQ(b.reports,
              (Lines{"format OK", "info OK fs 2 label 'MORVIK SD'", "old file/dir not exist new 1",
                     "unmount OK", "stat filesystem not ready mount filesystem not ready",
                     "backup file/dir not exist", "scenario 8 done"}))
        << b.run.serial;
    std::string out;
    EXPECT_EQ(storage_test::fsck_partition(b.image(), 2, &out, "fsck.fat -n"), 0) << out;
    EXPECT_EQ(storage_test::run(storage_test::card_tool() + " label " + b.image() + ":/ext", &out),
              0)
        << out;
    EXPECT_NE(out.find("MORVIK SD"), std::string::npos) << out;
    EXPECT_EQ(
        storage_test::run(storage_test::card_tool() + " cat " + b.image() + ":/ext/new.txt", &out),
        0)
        << out;
    EXPECT_EQ(out, "new");
}

} // namespace
