// Power cuts across the whole update on the board: a package made by morvik-package (the
// firmware, both co-processor images, resources replacing an older install) is installed once
// without a cut, then again from the same start with the power cut at sampled points: in every
// stage (a device time inside it), during flash operations and card writes (data, directory
// and allocation-bitmap blocks), and after the session file is deleted. After each cut the
// board boots again until the update completes, and flash, the co-processor's slots and the
// card's /ext files equal what the uninterrupted run left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>

#include "boot_harness.h"
#include "device_log.h"
#include "sim/parts/siwx917.h"
#include "sim/power_cut.h"
#include "storage_test_util.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Cut = sim::PowerCutOptions;
using storage_test::run;

// A card write that lands in a block of the file system's own (the write numbers are those
// of this package; the test checks the block).
struct MetadataWrite {
    uint64_t write;
    enum class Block { Bitmap, Root, RootSecond, Folder } block;
};

std::string build_dir() {
    const char* dir = getenv("MORVIK_BUILD_DIR");
    return dir != nullptr ? dir : ".";
}

Bytes random_bytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = uint8_t(gen());
    }
    return out;
}
void write(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
void write_text(const fs::path& path, const std::string& text) {
    write(path, Bytes(text.begin(), text.end()));
}
Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
std::string sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(run(command + " 2>&1", &out), 0) << command << "\n" << out;
    return out;
}

// What a run leaves: flash, the slot files, and every file of /ext by path.
struct Holdings {
    Bytes flash;
    std::map<std::string, Bytes> slots;
    std::map<std::string, Bytes> ext;
};

// The package's inputs and the card it starts from, made once for every run.
class UpdatePowerCut : public ::testing::Test {
  protected:
    static inline fs::path inputs;
    static inline fs::path start_card; // the package staged over an older install
    static inline Holdings reference;
    static inline std::vector<std::pair<int, uint32_t>> stage_ticks; // stage, tick it began
    static inline uint32_t completed_tick = 0;
    // How far the device's ticks are behind device time: they stand still while a flash page
    // is erased and written with interrupts held off, so stages after the flash write begin
    // later than their ticks say. Learnt from cuts that fall in those stages.
    static inline double ticks_behind_s = 0;

    static void SetUpTestSuite() {
        inputs = morvik::testing::fresh_board_dir();
        const fs::path in = inputs / "in";
        write(in / "firmware.bin", random_bytes(2 * 8192 + 300, 1));
        write(in / "sil_fw.rps", random_bytes(3000, 2));
        write(in / "sil_radio.rps", random_bytes(5000, 3));
        write(in / "stage.bin", random_bytes(64, 4));
        write_text(in / "res/apps_assets/shared/fonts/a.font", "font bytes\n");
        write(in / "res/apps_assets/shared/images/b.image", random_bytes(20000, 5));
        write(in / "res/top.bin", random_bytes(7000, 6));
        start_card = inputs / "start.img";
        storage_test::create_card(start_card, "300M");
        // An older install, listed in its resource manifest, for the clean-up stages.
        write_text(inputs / "old/Manifest",
                   "V:1\nT:0\nD:old\nD:old/sub\nF:00000000000000000000000000000000:4:old/a.txt\n"
                   "F:00000000000000000000000000000000:4:old/sub/b.txt\n");
        write_text(inputs / "old/old/a.txt", "old\n");
        write_text(inputs / "old/old/sub/b.txt", "old\n");
        sh(storage_test::card_tool() + " put -r " + (inputs / "old/old").string() + " " +
           (inputs / "old/Manifest").string() + " " + start_card.string() + ":/ext/");
        sh(build_dir() + "/tools/update_package/morvik-package --firmware " +
           (in / "firmware.bin").string() + " --sil-fw " + (in / "sil_fw.rps").string() +
           " --sil-radio " + (in / "sil_radio.rps").string() + " --resources " +
           (in / "res").string() + " --stage " + (in / "stage.bin").string() + " --card " +
           start_card.string());
    }

    fs::path dir = morvik::testing::fresh_board_dir();

    morvik::testing::BootRun boot(const Cut& cut, std::optional<uint32_t> boots = 8) {
        sh("cp --sparse=always " + start_card.string() + " " +
           (dir / sim::parts::kCardImageFile).string());
        morvik::testing::BootSetup setup;
        setup.board_dir = dir;
        setup.time_limit_s = 200;
        setup.boots = boots;
        setup.values.of<Cut>() = cut;
        return morvik::testing::boot("update_board_image", setup);
    }

    Bytes card_file(const std::string& path, bool* present) {
        std::string out;
        const fs::path local = dir / "got.tmp";
        fs::remove(local);
        *present =
            run(storage_test::card_tool() + " get " + (dir / sim::parts::kCardImageFile).string() +
                    ":/ext/" + path + " " + local.string() + " 2>&1",
                &out) == 0;
        return *present ? read(local) : Bytes{};
    }

    // Flash, the slot files and the /ext files of `paths` (every file of /ext when empty).
    Holdings holdings(const std::map<std::string, Bytes>& paths = {}) {
        Holdings h;
        h.flash = read(dir / "flash.bin");
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("siwx917-", 0) == 0) {
                h.slots[name] = read(entry.path());
            }
        }
        if (!paths.empty()) {
            for (const auto& [path, bytes] : paths) {
                bool present = false;
                const Bytes got = card_file(path, &present);
                if (present) {
                    h.ext[path] = got;
                }
            }
            return h;
        }
        const fs::path out = dir / "ext";
        sh(storage_test::card_tool() + " get -r " + (dir / sim::parts::kCardImageFile).string() +
           ":/ext " + out.string());
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (entry.is_regular_file()) {
                h.ext[fs::relative(entry.path(), out).string()] = read(entry.path());
            }
        }
        return h;
    }

    // The last stage the worker entered before the cut, and the tick of the last log line
    // (the first boot's log: ticks restart with every boot).
    static std::pair<int, uint32_t> stage_at_cut(const morvik::testing::BootRun& r) {
        int last = 0;
        uint32_t previous = 0;
        for (const auto& e : morvik::testing::parse_log(r.serial)) {
            if (e.tick < previous) {
                break;
            }
            previous = e.tick;
            int stage = 0, progress = 0;
            if (e.tag == "UpdExecWorker" &&
                std::sscanf(e.message.c_str(), "Stage %d, progress %d", &stage, &progress) == 2) {
                last = stage;
            }
        }
        return {last, previous};
    }

    // A device-time cut inside `stage`, whose ticks run from `begin` to `end`: probe boots
    // (cut, not booted again) move it by what the ticks lag behind until it lands there.
    Cut cut_in(int stage, uint32_t begin, uint32_t end) {
        Cut cut;
        cut.at = Cut::At::DeviceTime;
        for (int probe = 0; probe < 4; ++probe) {
            cut.seconds = (double(begin) + double(end)) / 2 / 1000 + ticks_behind_s;
            const auto [landed, last_tick] = stage_at_cut(boot(cut, 1));
            if (landed == stage) {
                break;
            }
            ticks_behind_s = std::max(0.0, cut.seconds - double(last_tick) / 1000);
        }
        return cut;
    }

    // A cut at `cut`, then boots until the update completes; flash, slots and the files the
    // uninterrupted run left on /ext are as it left them, the old install's are gone, and
    // fsck.exfat finds the file system clean.
    void expect_as_uninterrupted(const Cut& cut, const std::string& what, int stage = 0) {
        const auto r = boot(cut);
        if (stage != 0) {
            EXPECT_EQ(stage_at_cut(r).first, stage) << what;
        }
        ASSERT_TRUE(r.outcome.update_completed) << what << "\n" << r.serial;
        EXPECT_GE(r.outcome.boots, 2u) << what << ": the cut never came";
        const Holdings h = holdings(reference.ext);
        EXPECT_TRUE(h.flash == reference.flash) << what;
        EXPECT_TRUE(h.slots == reference.slots) << what;
        for (const auto& [path, bytes] : reference.ext) {
            const auto found = h.ext.find(path);
            EXPECT_TRUE(found != h.ext.end() && found->second == bytes) << what << ": " << path;
        }
        for (const char* old : {"old/a.txt", "old/sub/b.txt", ".update_session.json"}) {
            bool present = false;
            card_file(old, &present);
            EXPECT_FALSE(present) << what << ": " << old;
        }
        std::string fsck;
        const int checked =
            storage_test::fsck_partition(dir / sim::parts::kCardImageFile, 2, &fsck);
        EXPECT_EQ(checked, 0) << what << "\n" << fsck;
    }

    // Blocks of the /ext partition's file system, from its boot sector and root folder.
    struct Layout {
        uint64_t root = 0, bitmap = 0;
        uint32_t cluster_blocks = 0;
    };
    Bytes card_block(uint64_t n) const {
        Bytes b(512);
        std::ifstream in(dir / sim::parts::kCardImageFile, std::ios::binary);
        in.seekg(std::streamoff(n * 512));
        in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
        return b;
    }
    Layout layout() const {
        const auto le32 = [](const Bytes& b, size_t at) {
            return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                   uint32_t(b[at + 3]) << 24;
        };
        const uint64_t start = le32(card_block(0), 446 + 16 + 8); // the second partition
        const Bytes boot = card_block(start);
        Layout l;
        l.cluster_blocks = 1u << boot[109];
        const auto cluster = [&](uint32_t c) {
            return start + le32(boot, 88) + uint64_t(c - 2) * l.cluster_blocks;
        };
        l.root = cluster(le32(boot, 96));
        const Bytes root = card_block(l.root);
        for (size_t entry = 0; entry < root.size(); entry += 32) {
            if (root[entry] == 0x81) { // the allocation bitmap's entry
                l.bitmap = cluster(le32(root, entry + 20));
            }
        }
        return l;
    }

    // A cut while the card programs a block of the file system's own: the probe boot checks
    // which block it falls into, then the update must complete as uninterrupted.
    void expect_in_metadata(const MetadataWrite& w) {
        Cut cut;
        cut.at = Cut::At::CardWrite;
        cut.count = w.write;
        const std::string what = "card write " + std::to_string(w.write);
        const std::string detail = boot(cut, 1).outcome.last.detail;
        unsigned long long block = 0;
        ASSERT_EQ(
            std::sscanf(detail.c_str(), "power cut while the card programmed block %llu", &block),
            1)
            << what << ": " << detail;
        const Layout l = layout();
        using Block = MetadataWrite::Block;
        switch (w.block) {
        case Block::Bitmap:
            EXPECT_EQ(block, l.bitmap) << what;
            break;
        case Block::Root:
            EXPECT_EQ(block, l.root) << what;
            break;
        case Block::RootSecond:
            EXPECT_EQ(block, l.root + 1) << what;
            break;
        case Block::Folder:
            EXPECT_TRUE(block < l.root || block >= l.root + l.cluster_blocks) << what;
            // A file entry, in use or deleted.
            EXPECT_EQ(card_block(block)[0] & 0x7F, 0x05) << what << ": a folder's first entry";
            break;
        }
        expect_as_uninterrupted(cut, what);
    }

    void SetUp() override {
        if (!reference.flash.empty()) {
            return;
        }
        const auto r = boot({});
        ASSERT_TRUE(r.outcome.update_completed) << r.serial;
        for (const auto& e : morvik::testing::parse_log(r.serial)) {
            int stage = 0, progress = 0;
            if (e.tag == "UpdExecWorker" &&
                std::sscanf(e.message.c_str(), "Stage %d, progress %d", &stage, &progress) == 2) {
                if (stage_ticks.empty() || stage_ticks.back().first != stage) {
                    stage_ticks.emplace_back(stage, e.tick);
                }
                completed_tick = stage == 12 ? e.tick : completed_tick;
            }
        }
        reference = holdings();
        ASSERT_EQ(reference.slots.size(), 2u);
    }
};

TEST_F(UpdatePowerCut, InEveryStageTheUpdateCompletesOnALaterBoot) {
    // ReadManifest, the DFU check, flash write and compare, the radio stack's upload and
    // install, the firmware's, both clean-ups and the unpack.
    std::vector<int> seen;
    for (size_t i = 0; i + 1 < stage_ticks.size(); ++i) {
        const auto [stage, begin] = stage_ticks[i];
        const uint32_t end = stage_ticks[i + 1].second;
        expect_as_uninterrupted(cut_in(stage, begin, end),
                                ("stage " + std::to_string(stage)).c_str(), stage);
        seen.push_back(stage);
    }
    const std::vector<int> stages = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(seen, stages);
}

TEST_F(UpdatePowerCut, DuringFlashOperationsAndCardWrites) {
    for (uint64_t n : {1u, 2u, 4u}) {
        Cut cut;
        cut.at = Cut::At::FlashOperation;
        cut.count = n;
        expect_as_uninterrupted(cut, "flash operation " + std::to_string(n));
    }
    // Blocks of the resources' data; the file system's own blocks are the tests below.
    for (uint64_t n : {40u, 41u}) {
        Cut cut;
        cut.at = Cut::At::CardWrite;
        cut.count = n;
        expect_as_uninterrupted(cut, "card write " + std::to_string(n));
    }
}

TEST_F(UpdatePowerCut, AfterTheSessionFileIsDeleted) {
    // The worker ends 5.5 s after Completed (the success and restart screens); the session
    // file is deleted and the device resets 10 ms later.
    cut_in(11, stage_ticks.back().second, completed_tick); // learns how far the ticks lag
    Cut cut;
    cut.at = Cut::At::DeviceTime;
    cut.seconds = double(completed_tick + 5500 + 8) / 1000 + ticks_behind_s;
    expect_as_uninterrupted(cut, "after the session file's removal");
}

TEST_F(UpdatePowerCut, InADirectoryBlockOfTheRootFolder) {
    // The 7th block written is the root folder's, in the clean-up, where "/ext/.sys_update.txt"
    // is listed.
    expect_in_metadata({7, MetadataWrite::Block::Root});
}

TEST_F(UpdatePowerCut, InTheAllocationBitmapAndOtherDirectoryBlocks) {
    using Block = MetadataWrite::Block;
    for (const MetadataWrite& w :
         {MetadataWrite{2, Block::Bitmap}, MetadataWrite{11, Block::Folder},
          MetadataWrite{56, Block::Bitmap}, MetadataWrite{101, Block::RootSecond},
          MetadataWrite{118, Block::Root}, MetadataWrite{120, Block::Bitmap}}) {
        expect_in_metadata(w);
    }
}

} // namespace
