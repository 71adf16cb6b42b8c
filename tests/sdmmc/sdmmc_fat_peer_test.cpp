// Files written on the board through the FAT library, the disk glue and the card driver, onto a
// card image laid out by morvik-card: the image then passes fsck.exfat on both partitions and
// the card tool reads the files back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "boot_harness.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "sdmmc_scenarios.h"
#include "sim/parts/sd_card.h"

namespace {

const std::string kCardTool = MORVIK_CARD;

// Runs the command through the shell with stderr folded into stdout. Returns the exit status, or
// -1 if the pipe could not be opened or the command ended other than by exiting. Nothing is quoted
// here, so paths must hold no spaces or shell characters.
int run(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return -1;
    }
    char chunk[4096];
    std::string text;
    // The output is drained before pclose, as closing the pipe early could kill a command that is
    // still writing and spoil its status.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        text.append(chunk, n);
    }
    const int status = pclose(pipe);
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have(const std::string& program) {
    return run("command -v " + program + " >/dev/null") == 0;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each byte goes through uint8_t first: where char is signed, 0x80 would otherwise widen to
// 0xFFFFFF80 and overwrite the higher bytes. The caller keeps at + 3 inside the string.
uint32_t le32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

TEST(SdmmcFat, FilesWrittenOnTheBoardPassFsckAndReadBackWithTheCardTool) {
    if (!have("fsck.exfat")) {
        GTEST_SKIP() << "fsck.exfat is not installed (package exfatprogs)";
    }
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 20;
    const auto image = setup.board_dir / sim::parts::kCardImageFile;
    std::string out;
    ASSERT_EQ(run(kCardTool + " create " + image.string() + " 300M", &out), 0) << out;
    // The single byte is what the board program reads back as parameter(0) to choose its scenario.
    morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(SdmmcScenario::FatFiles)});
    setup.values.of<sim::parts::SdCardOptions>().type = sim::parts::SdCardType::Sdhc;
    const auto boot = morvik::testing::boot("sdmmc_scenarios", setup);
    std::vector<std::string> reports;
    for (const auto& entry : morvik::testing::parse_log(boot.serial)) {
        if (entry.tag == "Test") {
            reports.push_back(entry.message);
        }
    }
    // The whole list is compared, so a missing, extra or reordered report fails too. The last line
    // also ties FatFiles to the number 7.
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "init 0 alive 1",
                           "linked 1 0:/ 1:/ third 0",
                           "mount 0 0",
                           "factory 0",
                           "mkdir 0",
                           "big 0",
                           "read back 0, " + std::to_string(kBigFileBytes) + " bytes, 0 wrong",
                           "unmount 0 0",
                           "scenario 7 done",
                       }))
        << boot.serial;

    // Each partition, cut out of the image, passes the exFAT checker.
    const std::string mbr = read_file(image).substr(0, 512);
    for (int p = 0; p < 2; ++p) {
        // The MBR partition table starts at byte 446 with 16 bytes an entry; the first sector is
        // at offset 8 and the sector count at 12. For p = 1 these are read at 470 and 474.
        const uint32_t start = le32(mbr, 446 + 16 * p + 8);
        const uint32_t count = le32(mbr, 446 + 16 * p + 12);
        const auto part = setup.board_dir / ("part" + std::to_string(p) + ".img");
        // With bs=512, skip and count are in sectors, just as the table gives them. conv=sparse
        // leaves holes for zero blocks, so the copy takes little disk space.
        ASSERT_EQ(run("dd if=" + image.string() + " of=" + part.string() +
                      " bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(count) +
                      " conv=sparse status=none"),
                  0);
        EXPECT_EQ(run("fsck.exfat -n " + part.string(), &out), 0) << out;
        std::filesystem::remove(part);
    }

    // The card tool reads what the device wrote.
    const auto factory = setup.board_dir / "factory.txt";
    // The board wrote this as 0:/factory.txt, so /bkp is volume 0, and /ext below is volume 1.
    ASSERT_EQ(
        run(kCardTool + " get " + image.string() + ":/bkp/factory.txt " + factory.string(), &out),
        0)
        << out;
    EXPECT_EQ(read_file(factory), kFactoryText);
    const auto big = setup.board_dir / "big.bin";
    ASSERT_EQ(
        run(kCardTool + " get " + image.string() + ":/ext/update/big.bin " + big.string(), &out), 0)
        << out;
    const std::string bytes = read_file(big);
    // The size is asserted first so that the loop cannot index past a short file.
    ASSERT_EQ(bytes.size(), kBigFileBytes);
    for (uint32_t i = 0; i < kBigFileBytes; ++i) {
        ASSERT_EQ(uint8_t(bytes[i]), big_file_byte(i)) << "at " << i;
    }
}

} // namespace
