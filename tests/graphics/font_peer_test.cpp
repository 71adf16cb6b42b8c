// Peer test: fonts converted by lv_font_conv --format bin load, and every glyph's metrics and
// bitmap equal those lv_font_conv --format dump writes for the same font, size and depth.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "lvgl.h"
#include "png.h"

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
// Latin, a sparse set and Cyrillic: consecutive, sparse and delta-mapped character maps.
const char* kRanges = "-r 0x20-0x7E -r 0xA9,0xB0,0x2026,0x20AC -r 0x410-0x44F";

std::string temp_dir() {
    char pattern[] = "/tmp/font_peer_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Case {
    int bpp;
    bool compressed;
    int size;
};

class FontPeerTest : public ::testing::TestWithParam<Case> {};

TEST_P(FontPeerTest, EveryGlyphMatchesTheDump) {
    const Case c = GetParam();
    if (std::system("command -v lv_font_conv >/dev/null") != 0) {
        GTEST_SKIP() << "lv_font_conv is not installed (scripts/setup installs it)";
    }
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string common = std::string("lv_font_conv --font ") + kFont + " --size " +
                         std::to_string(c.size) + " --bpp " + std::to_string(c.bpp) + " " + kRanges;
    std::string bin = common + " --format bin" + (c.compressed ? "" : " --no-compress") + " -o " +
                      dir + "/f.font";
    std::string dump = common + " --format dump -o " + dir + "/dump";
    ASSERT_EQ(std::system(bin.c_str()), 0) << bin;
    ASSERT_EQ(std::system(dump.c_str()), 0) << dump;

    std::vector<uint8_t> bytes = read_file(dir + "/f.font");
    lv_font_t* font =
        lv_binfont_create_from_buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(font, nullptr);
    std::vector<uint8_t> json = read_file(dir + "/dump/font_info.json");
    json.push_back(0);
    cJSON* info = cJSON_Parse(reinterpret_cast<const char*>(json.data()));
    ASSERT_NE(info, nullptr);
    int ascent = cJSON_GetObjectItem(info, "ascent")->valueint;
    int descent = cJSON_GetObjectItem(info, "descent")->valueint;
    int typo_ascent = cJSON_GetObjectItem(info, "typoAscent")->valueint;
    EXPECT_EQ(font->line_height, ascent - descent);
    EXPECT_EQ(font->base_line, -descent);

    int scale = (1 << c.bpp) - 1;
    ASSERT_GT(bytes.size(), 36u);
    bool adv_in_sixteenths = bytes[36] == 1;
    int glyphs = 0;
    int kerned = 0;
    const cJSON* glyph;
    cJSON_ArrayForEach(glyph, cJSON_GetObjectItem(info, "glyphs")) {
        uint32_t code = static_cast<uint32_t>(cJSON_GetObjectItem(glyph, "code")->valueint);
        const cJSON* bbox = cJSON_GetObjectItem(glyph, "bbox");
        int bx = cJSON_GetObjectItem(bbox, "x")->valueint;
        int by = cJSON_GetObjectItem(bbox, "y")->valueint;
        int bw = cJSON_GetObjectItem(bbox, "width")->valueint;
        int bh = cJSON_GetObjectItem(bbox, "height")->valueint;
        double adv = cJSON_GetObjectItem(glyph, "advanceWidth")->valuedouble;
        lv_font_glyph_dsc_t g;
        ASSERT_TRUE(lv_font_get_glyph_dsc(font, &g, code, 0)) << std::hex << code;
        glyphs++;
        // Advances are whole pixels or sixteenths (the header says which); ours are rounded.
        double stored_adv = adv_in_sixteenths ? std::round(adv * 16) / 16 : std::lround(adv);
        EXPECT_LE(std::fabs(g.adv_w - stored_adv), 0.5) << std::hex << code;
        EXPECT_EQ(g.ofs_x, bx) << std::hex << code;
        EXPECT_EQ(g.ofs_y, by) << std::hex << code;
        ASSERT_EQ(g.box_w, bw) << std::hex << code;
        ASSERT_EQ(g.box_h, bh) << std::hex << code;
        // Kerning with each right-hand letter the dump lists, to a sixteenth of a pixel.
        const cJSON* pair;
        cJSON_ArrayForEach(pair, cJSON_GetObjectItem(glyph, "kerning")) {
            uint32_t right = static_cast<uint32_t>(std::stoul(pair->string));
            lv_font_glyph_dsc_t kg;
            ASSERT_TRUE(lv_font_get_glyph_dsc(font, &kg, code, right));
            double want = stored_adv + pair->valuedouble;
            EXPECT_LE(std::fabs(kg.adv_w - want), 0.5 + 1.0 / 16) << code << "," << right;
            kerned += kg.adv_w != g.adv_w;
        }
        if (bw == 0 || bh == 0) {
            continue;
        }
        std::vector<uint8_t> ours(static_cast<size_t>(bw) * bh);
        ASSERT_TRUE(g.resolved_font->get_glyph_bitmap(&g, ours.data()));
        char name[16];
        std::snprintf(name, sizeof name, "%x.png", code);
        frame_dump::Picture pic;
        std::string error;
        ASSERT_TRUE(frame_dump::read_png(dir + "/dump/" + name, &pic, &error)) << error;
        // The dump's picture spans the glyph box and the font's typographic height, from
        // its top (the higher of the box top and the ascent) down; 255 - red is coverage.
        int top = std::max(by + bh - 1, typo_ascent);
        for (int y = 0; y < bh; y++) {
            for (int x = 0; x < bw; x++) {
                int py = top - (by + bh - 1 - y);
                uint8_t red = pic.pixels[(static_cast<size_t>(py) * pic.width + x) * pic.channels];
                int level = ((255 - red) * scale + 127) / 255;
                int mine = (ours[static_cast<size_t>(y) * bw + x] * scale + 127) / 255;
                ASSERT_EQ(mine, level)
                    << "U+" << std::hex << code << " at " << std::dec << x << "," << y;
            }
        }
    }
    EXPECT_GT(glyphs, 150);
    EXPECT_GT(kerned, 0); // the font's kerning made a difference somewhere
    cJSON_Delete(info);
    lv_binfont_destroy(font);
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Depths, FontPeerTest,
                         ::testing::Values(Case{1, false, 14}, Case{2, true, 16},
                                           Case{2, false, 16}, Case{3, true, 20}, Case{4, true, 24},
                                           Case{4, false, 12}, Case{8, true, 18},
                                           Case{8, false, 18}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return "bpp" + std::to_string(i.param.bpp) +
                                    (i.param.compressed ? "_compressed" : "_raw") + "_" +
                                    std::to_string(i.param.size) + "px";
                         });

// Every cut of a valid file is refused or loads: never a read outside the buffer (the
// sanitizer build checks that) and never a leak.
TEST(FontPeerBroken, EveryTruncationIsHandled) {
    if (std::system("command -v lv_font_conv >/dev/null") != 0) {
        GTEST_SKIP() << "lv_font_conv is not installed (scripts/setup installs it)";
    }
    std::string dir = temp_dir();
    std::string bin = std::string("lv_font_conv --font ") + kFont +
                      " --size 12 --bpp 4 -r 0x41-0x5A --format bin -o " + dir + "/f.font";
    ASSERT_EQ(std::system(bin.c_str()), 0);
    std::vector<uint8_t> bytes = read_file(dir + "/f.font");
    for (size_t n = 0; n < bytes.size(); n++) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        lv_font_t* font = lv_binfont_create_from_buffer(cut.data(), static_cast<uint32_t>(n));
        lv_binfont_destroy(font);
    }
    // A flipped byte in the tables' sizes or counts is refused.
    std::vector<uint8_t> bad = bytes;
    bad[0] = 0xFF; // head size
    EXPECT_EQ(lv_binfont_create_from_buffer(bad.data(), static_cast<uint32_t>(bad.size())),
              nullptr);
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
