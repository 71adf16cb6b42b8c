/*
 * Reports what a simulated device's storage holds, as text with sizes and CRC-32 sums: the
 * programmed flash, the co-processor's slot files and the files on the card's /ext volume. A
 * second entry point only checks whether the card holds the update session file. Both reach the
 * card through a CardReader, which attaches the image on construction and releases it on
 * destruction. It uses a fixed disk number and volume, so two readers must not be alive at once.
 */
#include "sim/update_end.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "fat_host_disk.h"

namespace sim {

namespace {

constexpr uint32_t kFlashBase = 0x08000000;

// The card's two volumes, read-only, for the life of the object.
class CardReader {
  public:
    explicit CardReader(const std::filesystem::path& image) {
        std::string error;
        attached_ = std::filesystem::is_regular_file(image) &&
                    fathost::attach_file(0, image.string(), true, &error);
        if (attached_) {
            // The final 1 makes FatFs mount immediately, so an unreadable volume shows up here and
            // not at the first access. Callers must check mounted() before using the volume.
            mounted_ = f_mount(&fs_, "1:", 1) == FR_OK;
        }
    }
    ~CardReader() {
        // Tests attached_ and not mounted_, because f_mount registers fs_ even when mounting
        // fails. The volume is unregistered first, while its disk is still attached and fs_ still
        // exists.
        if (attached_) {
            f_mount(nullptr, "1:", 0);
            fathost::detach(0);
        }
    }
    // FatFs keeps the address of fs_, so a copy would not be the registered volume and would
    // release the disk a second time.
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    bool mounted() const { return mounted_; }

    // Every file under `folder` of /ext ("" for its root), depth first in the card's order.
    void walk(const std::string& folder, std::string& out, uint64_t& files, uint64_t& bytes) {
        DIR dir{};
        if (f_opendir(&dir, ("1:" + folder).c_str()) != FR_OK) {
            return;
        }
        FILINFO info{};
        // FatFs marks the end of a folder with an empty name. A folder that cannot be opened adds
        // nothing to the list or the totals.
        while (f_readdir(&dir, &info) == FR_OK && info.fname[0] != '\0') {
            const std::string path = folder + "/" + info.fname;
            if ((info.fattrib & AM_DIR) != 0) {
                walk(path, out, files, bytes);
                continue;
            }
            char line[64];
            // Only the fixed-width part goes through the buffer; the path is appended as a string,
            // so a long one is not cut.
            snprintf(line, sizeof line, "  card   %10llu bytes  CRC-32 %08lX  /ext",
                     static_cast<unsigned long long>(info.fsize), crc(path));
            out += line + path + "\n";
            ++files;
            bytes += info.fsize;
        }
        f_closedir(&dir);
    }

  private:
    // Sums the file in 64 KiB pieces, each call continuing from the previous sum. A file that
    // cannot be opened gives the start value, 0, as an empty one does.
    unsigned long crc(const std::string& path) {
        FIL file{};
        uLong sum = crc32(0, nullptr, 0);
        if (f_open(&file, ("1:" + path).c_str(), FA_READ) != FR_OK) {
            return sum;
        }
        std::vector<uint8_t> buffer(64 * 1024);
        UINT got = 0;
        while (f_read(&file, buffer.data(), UINT(buffer.size()), &got) == FR_OK && got > 0) {
            sum = crc32(sum, buffer.data(), got);
        }
        f_close(&file);
        return sum;
    }

    FATFS fs_{};
    bool attached_ = false;
    bool mounted_ = false;
};

// A file that cannot be opened reads as empty, so its caller prints a line with 0 bytes.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string flash_line(const std::filesystem::path& board_dir) {
    std::vector<uint8_t> flash = read_file(board_dir / "flash.bin");
    // The programmed part: up to the last byte that is not erased.
    size_t used = flash.size();
    // Only trailing 0xFF bytes are dropped: 12 FF 34 FF gives 3 used bytes, with the inner FF
    // included in the sum. The printed end address is exclusive, so 0x100 used bytes show as
    // 0x08000000-0x08000100.
    while (used > 0 && flash[used - 1] == 0xFF) {
        --used;
    }
    char line[160];
    snprintf(line, sizeof line,
             "  flash  %10zu bytes  CRC-32 %08lX  0x%08X-0x%08X, the programmed part of %zu KiB\n",
             used, crc32(crc32(0, nullptr, 0), flash.data(), uInt(used)), kFlashBase,
             unsigned(kFlashBase + used), flash.size() / 1024);
    return line;
}

// The co-processor's installed images: one file of the board folder per slot,
// "siwx917-<image>-<slot>.rps".
std::string slot_lines(const std::filesystem::path& board_dir) {
    std::vector<std::filesystem::path> slots;
    for (const auto& entry : std::filesystem::directory_iterator(board_dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind("siwx917-", 0) == 0 &&
            entry.path().extension() == ".rps") {
            slots.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting keeps the summary the same from one run to the next.
    std::sort(slots.begin(), slots.end());
    std::string out;
    for (const auto& path : slots) {
        const std::vector<uint8_t> image = read_file(path);
        char line[160];
        snprintf(line, sizeof line, "  917    %10zu bytes  CRC-32 %08lX  slot file %s\n",
                 image.size(), crc32(crc32(0, nullptr, 0), image.data(), uInt(image.size())),
                 path.filename().c_str());
        out += line;
    }
    return out.empty() ? "  917    no image installed in a slot\n" : out;
}

} // namespace

bool card_holds_update_session(const std::filesystem::path& card_image) {
    CardReader card(card_image);
    FILINFO info{};
    // The "1:" prefix replaces the first four characters of the session file's path. The mount is
    // tested first, so f_stat is not called on an absent volume.
    return card.mounted() &&
           f_stat((std::string("1:") + (kUpdateSessionFile + 4)).c_str(), &info) == FR_OK;
}

std::string device_summary(const std::filesystem::path& board_dir,
                           const std::filesystem::path& card_image) {
    std::string out = flash_line(board_dir) + slot_lines(board_dir);
    CardReader card(card_image);
    // A card that cannot be mounted does not fail the summary; the flash and slot lines are still
    // returned.
    if (!card.mounted()) {
        return out + "  card   no readable /ext partition\n";
    }
    uint64_t files = 0;
    uint64_t bytes = 0;
    // Appends one line per file to out and adds to both counters, so the totals can only be
    // formatted afterwards.
    card.walk("", out, files, bytes);
    char line[120];
    snprintf(line, sizeof line, "  card   /ext holds %llu files, %llu bytes\n",
             static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes));
    return out + line;
}

} // namespace sim
