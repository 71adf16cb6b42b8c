#include "storage_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "device_log.h"
#include "fat_host_disk.h"
#include "nvm_fixture.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/sdmmc.h"

namespace storage_test {

int run(const std::string& command, std::string* out) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return -1;
    }
    char chunk[4096];
    std::string text;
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

std::string card_tool() {
    return MORVIK_CARD;
}

void create_card(const std::filesystem::path& image, const std::string& size) {
    std::string out;
    ASSERT_EQ(run(card_tool() + " create " + image.string() + " " + size, &out), 0) << out;
}

void create_card_with(const std::filesystem::path& image, uint64_t bytes, uint64_t first_sectors) {
    { std::ofstream create(image, std::ios::binary); }
    std::filesystem::resize_file(image, bytes);
    std::string error;
    ASSERT_TRUE(fathost::attach_file(0, image.string(), false, &error)) << error;
    const LBA_t table[3] = {first_sectors, bytes / 512 - first_sectors, 0};
    std::vector<uint8_t> work(4096);
    ASSERT_EQ(f_fdisk(0, table, work.data()), FR_OK);
    const MKFS_PARM exfat = {FM_EXFAT, 0, 0, 0, 0};
    ASSERT_EQ(f_mkfs("0:", &exfat, work.data(), UINT(work.size())), FR_OK);
    ASSERT_EQ(f_mkfs("1:", &exfat, work.data(), UINT(work.size())), FR_OK);
    fathost::detach(0);
}

uint64_t first_volume_bytes(const std::filesystem::path& image) {
    std::string error;
    EXPECT_TRUE(fathost::attach_file(0, image.string(), true, &error)) << error;
    auto fs = std::make_unique<FATFS>();
    uint64_t bytes = 0;
    if (f_mount(fs.get(), "0:", 1) == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* volume = nullptr;
        if (f_getfree("0:", &free_clusters, &volume) == FR_OK) {
            bytes = uint64_t(volume->n_fatent - 2) * volume->csize * 512;
        }
        f_mount(nullptr, "0:", 0);
    }
    fathost::detach(0);
    return bytes;
}

std::string Boot::image() const {
    return (run.board_dir / sim::parts::kCardImageFile).string();
}

Boot boot(StorageScenario s, const std::filesystem::path& board_dir, sim::parts::SdCardType card,
          double seconds, sim::parts::SdCardFaults faults) {
    morvik::testing::BootSetup setup;
    setup.board_dir = board_dir;
    setup.time_limit_s = seconds;
    morvik::testing::write_nvm(board_dir, {}, {uint8_t(s)});
    setup.values.of<sim::parts::SdCardOptions>().type = card;
    setup.values.of<sim::parts::SdCardOptions>().faults = faults;
    setup.configure = [board_dir](sim::Board& board) {
        board.on_boot_end([&board, board_dir] {
            const sim::Sdmmc& sdmmc = *sim::chip(board).sdmmc;
            std::ofstream(board_dir / "sdmmc.txt")
                << sdmmc.transfers().size() << ' ' << sdmmc.commands().size();
        });
    };
    Boot b{morvik::testing::boot("storage_scenarios", setup), {}, {}};
    std::ifstream(board_dir / "sdmmc.txt") >> b.data_transfers >> b.commands;
    for (const auto& entry : morvik::testing::parse_log(b.run.serial)) {
        if (entry.tag == "Test") {
            b.reports.push_back(entry.message);
        } else if (entry.tag.rfind("Storage", 0) == 0 && entry.tag != "StorageApi") {
            b.storage_lines.push_back(entry.level + (" " + entry.message));
        }
    }
    return b;
}

int fsck_partition(const std::filesystem::path& image, int index, std::string* out,
                   const std::string& checker) {
    std::ifstream in(image, std::ios::binary);
    uint8_t mbr[512] = {};
    in.read(reinterpret_cast<char*>(mbr), sizeof mbr);
    auto le32 = [&](size_t at) {
        return uint32_t(mbr[at]) | uint32_t(mbr[at + 1]) << 8 | uint32_t(mbr[at + 2]) << 16 |
               uint32_t(mbr[at + 3]) << 24;
    };
    const size_t entry = 446 + 16 * size_t(index - 1);
    const uint64_t start = le32(entry + 8), count = le32(entry + 12);
    const auto part = image.parent_path() / ("part" + std::to_string(index) + ".img");
    if (run("dd if=" + image.string() + " of=" + part.string() +
                " bs=4M iflag=skip_bytes,count_bytes skip=" + std::to_string(start * 512) +
                " count=" + std::to_string(count * 512) + " conv=sparse status=none",
            out) != 0) {
        return -1;
    }
    const int status = run(checker + " " + part.string(), out);
    std::filesystem::remove(part);
    return status;
}

} // namespace storage_test
