// The graphics library's adapters on the board, one boot of the test image per case, on card
// images made by morvik-card: the font registry with built-in, card and missing fonts and its
// cache, the storage file-system driver, both displays drawn with their themes by the
// renderer's thread, the label extensions, and image files read from the card and drawn.
#include <gtest/gtest.h>

#include <fstream>

#include "device_log.h"
#include "image_convert.h"
#include "lvgl_addons_scenarios.h"
#include "nvm_fixture.h"
#include "storage_test_util.h"

namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kFonts = "/ext/apps_assets/shared/fonts/";

struct Boot {
    morvik::testing::BootRun run;
    Lines reports;  // under "Test"
    Lines registry; // "L message" under "FontRegistry"
};

// A card with the files given as (local, card path).
fs::path card_with(const std::vector<std::pair<fs::path, std::string>>& files) {
    auto dir = morvik::testing::fresh_board_dir();
    const auto image = dir / sim::parts::kCardImageFile;
    storage_test::create_card(image, "300M");
    // Paths go to the shell in single quotes.
    auto on_card = [&image](const std::string& path) {
        return "'" + image.string() + ":" + path + "'";
    };
    for (const auto& [local, path] : files) {
        std::string out;
        std::string mkdir = storage_test::card_tool();
        mkdir += " mkdir -p ";
        mkdir += on_card(fs::path(path).parent_path().string());
        EXPECT_EQ(storage_test::run(mkdir, &out), 0) << out;
        std::string put = storage_test::card_tool();
        put += " put '";
        put += local.string();
        put += "' ";
        put += on_card(path);
        EXPECT_EQ(storage_test::run(put, &out), 0) << out;
    }
    return dir;
}

Boot boot(AddonsScenario s, const fs::path& board_dir) {
    morvik::testing::BootSetup setup;
    setup.board_dir = board_dir;
    setup.time_limit_s = 6;
    morvik::testing::write_nvm(board_dir, {}, {uint8_t(s)});
    setup.values.of<sim::parts::SdCardOptions>().type = sim::parts::SdCardType::Sdhc;
    Boot b{morvik::testing::boot("lvgl_addons_scenarios", setup), {}, {}};
    for (const auto& entry : morvik::testing::parse_log(b.run.serial)) {
        if (entry.tag == "Test") {
            b.reports.push_back(entry.message);
        } else if (entry.tag == "FontRegistry") {
            b.registry.push_back(entry.level + (" " + entry.message));
        }
    }
    return b;
}

fs::path fixture(const std::string& name) {
    return fs::path(LVGL_ADDONS_FIXTURES) / name;
}

TEST(FontRegistryBoard, BuiltInCardAndMissingFontsAndTheCacheOfEight) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (int i = 0; i <= 8; i++) {
        files.emplace_back(fixture("sans_10.font"), kFonts + "sans_" + std::to_string(i) + ".font");
    }
    const auto b = boot(AddonsScenario::Fonts, card_with(files));
    EXPECT_EQ(b.reports,
              (Lines{"baked lumetta_9 line 13", "card file same 1 line 12 glyph A 1 width 7",
                     "missing lumetta_5 lumetta_5", "seven more loaded and given back",
                     "ninth file", "ninth given back", "scenario 0 done"}))
        << b.run.serial;
    auto path = [](int i) { return "\"" + kFonts + "sans_" + std::to_string(i) + ".font\""; };
    Lines expected = {
        "T Font \"" + kFonts + "lumetta_regular_9.font\": baked",
        "T Font " + path(0) + ": references=1 (newly loaded)",
        "T Font " + path(0) + ": references=2 (+1)",
        "T Font " + path(0) + ": references=1 (-1)",
        "T Font " + path(0) + ": references=0 (-1)",
        "W Font \"" + kFonts + "missing.font\" failed to load, using default",
        "W Font \"" + kFonts + "missing.font\" failed to load, using default",
    };
    // Unreferenced fonts stay cached until the map holds eight: then, on each load or unload,
    // the one used longest ago goes.
    for (int i = 1; i <= 7; i++) {
        expected.push_back("T Font " + path(i) + ": references=1 (newly loaded)");
        if (i == 7) {
            expected.push_back("T Font " + path(0) + ": evicting from cache");
        }
        expected.push_back("T Font " + path(i) + ": references=0 (-1)");
    }
    expected.push_back("T Font " + path(8) + ": references=1 (newly loaded)");
    expected.push_back("T Font " + path(1) + ": evicting from cache");
    expected.push_back("T Font " + path(8) + ": references=0 (-1)");
    EXPECT_EQ(b.registry, expected) << b.run.serial;
}

TEST(StorageDriverBoard, PathsSeeksTheReadCacheAndFilesThatAreNotThere) {
    const auto dir = morvik::testing::fresh_board_dir();
    const auto data = dir / "data.bin";
    {
        std::ofstream out(data, std::ios::binary);
        for (uint32_t i = 0; i < 20000; i++) {
            out.put(char(uint8_t(i * 7)));
        }
    }
    const auto b = boot(AddonsScenario::FileSystem, card_with({{data, "/ext/data.bin"}}));
    EXPECT_EQ(b.reports, (Lines{"open without a drive 0", "seek end 0: 20000",
                                "pieces 520 same 1 at 5520", "end - 100: at 19900 read 100 first 1",
                                "close 0", "open with C: 0", "open missing 12",
                                "open missing for writing 12", "created 0", "scenario 1 done"}))
        << b.run.serial;
}

TEST(ThemesBoard, BothDisplaysAreDrawnWithTheirThemesByTheRenderersThread) {
    const auto b = boot(AddonsScenario::Render,
                        card_with({{fixture("sans_10.font"), kFonts + "lumetta_bold_10.font"}}));
    ASSERT_GE(b.reports.size(), 4u) << b.run.serial;
    EXPECT_EQ(b.reports[0], "back panel text font lumetta_9, label font lumetta_9");
    EXPECT_EQ(b.reports[1], "drawn by another thread 1, flushes 2");
    EXPECT_EQ(b.reports[2], "front lit 1 back lit 1");
    // The back theme's title font is not on this card: the default font stands in.
    EXPECT_NE(
        std::find(b.registry.begin(), b.registry.end(),
                  "W Font \"" + kFonts + "lumetta_regular_14.font\" failed to load, using default"),
        b.registry.end())
        << b.run.serial;
    EXPECT_NE(
        std::find(b.registry.begin(), b.registry.end(),
                  "T Font \"" + kFonts + "lumetta_bold_10.font\": references=1 (newly loaded)"),
        b.registry.end())
        << b.run.serial;
}

// The view modules' classes reach the themes by name: this image defines four of them.
TEST(ThemesBoard, EachClassGetsItsDisplaysStyles) {
    const auto b = boot(AddonsScenario::ThemeClasses, card_with({}));
    EXPECT_EQ(b.reports,
              (Lines{"front widget: scrollbar width 1 length 3, text 666666",
                     "front dialog: scrollbar width 1, layout 1 flow 0 main 5 cross 2",
                     "front fill: 104224 to 16A34A, direction 2",
                     "back item: padding 3 radius 4 text AAAAAA bg opacity 0",
                     "back item focused: text 000000 bg FFFFFF opacity 255", "scenario 5 done"}))
        << b.run.serial;
}

TEST(LabelExtensionsBoard, ScrollSpeedAndMaximumLines) {
    const auto b = boot(AddonsScenario::LabelExtensions, card_with({}));
    // (60 + 3 × 4) pixels at 600 per minute: 7.2 s; three lines of 7 and two gaps of 1.
    EXPECT_EQ(b.reports, (Lines{"duration 7200 anim 7200", "max height 23", "scenario 3 done"}))
        << b.run.serial;
}

// Image files on the card: an I4 picture made by the converter under its ".image" name and, the
// same bytes, as ".bin"; and a compressed one.
TEST(ImagesBoard, ImageFilesFromTheCardAreDecodedAndDrawn) {
    frame_dump::Picture picture;
    picture.width = 8;
    picture.height = 8;
    picture.channels = 3;
    for (uint32_t i = 0; i < 64; i++) {
        bool mark = (i % 8 + i / 8) % 3 == 2; // (1, 1) is part of the mark
        picture.pixels.insert(
            picture.pixels.end(),
            {uint8_t(mark ? 0x16 : 0), uint8_t(mark ? 0xA3 : 0), uint8_t(mark ? 0x4A : 0)});
    }
    std::vector<uint8_t> i4;
    std::vector<uint8_t> l8;
    std::string error;
    ASSERT_TRUE(image_convert::encode(picture, LV_COLOR_FORMAT_I4, &i4, &error)) << error;
    ASSERT_TRUE(image_convert::encode(picture, LV_COLOR_FORMAT_L8, &l8, &error)) << error;
    // Compressed (flag 0x08): the block of method RLE and sizes, then the data as it was.
    std::vector<uint8_t> packed(l8.begin(), l8.begin() + 12);
    packed[2] |= 0x08;
    uint32_t data_len = uint32_t(l8.size() - 12);
    for (uint32_t v : {1u, data_len, data_len}) {
        for (int k = 0; k < 4; k++) {
            packed.push_back(uint8_t(v >> (8 * k)));
        }
    }
    packed.insert(packed.end(), l8.begin() + 12, l8.end());
    const auto dir = morvik::testing::fresh_board_dir();
    auto write = [&dir](const char* name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return dir / name;
    };
    const std::string images = "/ext/apps_assets/shared/images/";
    const auto b = boot(AddonsScenario::Images,
                        card_with({{write("check.image", i4), images + "checkmark_front_8x8.image"},
                                   {write("check.bin", i4), images + "checkmark_front_8x8.bin"},
                                   {write("packed.image", packed), images + "packed_8x8.image"}}));
    // Blue, green, red in the RGB888 frame.
    EXPECT_EQ(b.reports, (Lines{"image info 1 cf 9 8x8", "bin info 0", "sources 1 0",
                                "pixel 4aa316", "scenario 4 done"}))
        << b.run.serial;
}

} // namespace
