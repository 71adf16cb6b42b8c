// The three built-in fonts: their metrics, their coverage letter by letter, and a picture of a
// line of each; the read cache of file-system drivers.
#include <cstring>
#include <string>

#include "host_display.h"
#include "lib/lvgl_addons/lv_fonts.h"

namespace graphics_test {
namespace {

// Checks the three built-in fonts for metrics and letters, then draws a line in each and compares
// it with a stored picture. coverage() lists the letters in glyph number order, so the metrics
// test can step through list and numbers together. The last test draws nothing: it registers a
// driver that reads from memory and counts the driver's reads, which shows what the library serves
// from its own cache. That driver's state is in g_file, so the test resets it before opening.
class BuiltInFonts : public GraphicsTest {};

// The letters every built-in font has, map by map.
std::vector<uint32_t> coverage() {
    // The order counts as much as the content: the metrics test expects 0x20 to be glyph 1 and
    // 0xFF0F glyph 237, so a letter inserted here shifts the number of those after it.
    std::vector<uint32_t> letters;
    for (uint32_t c = 0x20; c <= 0x5F; c++) {
        letters.push_back(c);
    }
    for (uint32_t c = 0x61; c <= 0x7E; c++) {
        letters.push_back(c);
    }
    for (uint32_t c : {0xA0, 0xA1, 0xA3, 0xA5, 0xA6, 0xA7, 0xA9, 0xAB, 0xAE, 0xB0, 0xB1,
                       0xB2, 0xB3, 0xB6, 0xB7, 0xB9, 0xBB, 0xBF, 0xD7, 0xF7, 0x401}) {
        letters.push_back(c);
    }
    for (uint32_t c = 0x410; c <= 0x44F; c++) {
        letters.push_back(c);
    }
    for (uint32_t c : {0x451, 0x200A, 0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D,
                       0x201E, 0x2020, 0x2021, 0x2022, 0x2026, 0x2039, 0x203A, 0x205F, 0x2070}) {
        letters.push_back(c);
    }
    for (uint32_t c = 0x2074; c <= 0x2079; c++) {
        letters.push_back(c);
    }
    for (uint32_t c = 0x2080; c <= 0x2089; c++) {
        letters.push_back(c);
    }
    for (uint32_t c : {0x20AC, 0x20BD, 0x2122}) {
        letters.push_back(c);
    }
    for (uint32_t c = 0x2190; c <= 0x2199; c++) {
        letters.push_back(c);
    }
    for (uint32_t c :
         {0x2211, 0x2212, 0x221A, 0x221E, 0x2248, 0x2260, 0x2264, 0x2265, 0x25B6, 0x25C0, 0xFF0F}) {
        letters.push_back(c);
    }
    return letters;
}

TEST_F(BuiltInFonts, MetricsAndEveryLetterOfTheCoverage) {
    struct Case {
        const lv_font_t* font;
        int32_t line_height;
        int32_t cap_height; // of "H"
    };
    // Line height is cap height plus 4: with the base line at 2, the first font has 9 - 2 - 5 = 2
    // rows above "H" and 2 below it.
    const Case cases[] = {{&lv_font_lumetta_regular_5, 9, 5},
                          {&lv_font_lumetta_regular_7, 11, 7},
                          {&lv_font_lumetta_regular_9, 13, 9}};
    const auto letters = coverage();
    ASSERT_EQ(letters.size(), 237u);
    for (const Case& c : cases) {
        EXPECT_EQ(c.font->line_height, c.line_height);
        EXPECT_EQ(c.font->base_line, 2);
        auto* dsc = static_cast<const lv_font_fmt_txt_dsc_t*>(c.font->dsc);
        EXPECT_EQ(dsc->bpp, 1);
        EXPECT_EQ(dsc->cmap_num, 5);
        EXPECT_EQ(dsc->kern_dsc, nullptr);
        // Glyph number 0 means "no glyph" in the library, so the count is raised before the
        // comparison and the first letter is 1.
        uint32_t gid = 0;
        for (uint32_t letter : letters) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(c.font, &g, letter, 0)) << std::hex << letter;
            EXPECT_EQ(g.gid, ++gid) << std::hex << letter; // consecutive, in map order
            EXPECT_GT(g.adv_w, 0) << std::hex << letter;
        }
        lv_font_glyph_dsc_t g;
        EXPECT_FALSE(lv_font_get_glyph_dsc(c.font, &g, 0x60, 0)); // the grave accent is not
        // Directly after 0x451, which is covered: a lone letter in a map must not bring its
        // neighbour along.
        EXPECT_FALSE(lv_font_get_glyph_dsc(c.font, &g, 0x452, 0));
        ASSERT_TRUE(lv_font_get_glyph_dsc(c.font, &g, 'H', 0));
        EXPECT_EQ(g.box_h, c.cap_height);
        EXPECT_EQ(g.ofs_y, 0); // on the base line
        // The fullwidth solidus is drawn as the solidus.
        lv_font_glyph_dsc_t slash;
        lv_font_glyph_dsc_t wide;
        ASSERT_TRUE(lv_font_get_glyph_dsc(c.font, &slash, '/', 0));
        ASSERT_TRUE(lv_font_get_glyph_dsc(c.font, &wide, 0xFF0F, 0));
        // One byte per pixel of the glyph's box; comparing the vectors also fails when the pixel
        // counts differ.
        std::vector<uint8_t> a(size_t(slash.box_w) * slash.box_h);
        std::vector<uint8_t> b(size_t(wide.box_w) * wide.box_h);
        ASSERT_TRUE(c.font->get_glyph_bitmap(&slash, a.data()));
        ASSERT_TRUE(c.font->get_glyph_bitmap(&wide, b.data()));
        EXPECT_EQ(a, b);
    }
}

TEST_F(BuiltInFonts, ALineOfEach) {
    // The height is the sum of the line heights, 9 + 11 + 13 = 33, so the labels start at rows 0,
    // 9 and 20 and fill the picture exactly.
    HostDisplay d(150, 33, LV_COLOR_FORMAT_L8);
    const lv_font_t* fonts[] = {&lv_font_lumetta_regular_5, &lv_font_lumetta_regular_7,
                                &lv_font_lumetta_regular_9};
    int32_t y = 0;
    for (const lv_font_t* font : fonts) {
        lv_obj_t* l = lv_label_create(lv_display_get_screen_active(d.disp));
        lv_obj_set_style_text_font(l, font, 0);
        lv_obj_set_style_text_color(l, lv_color_white(), 0);
        lv_obj_set_pos(l, 1, y);
        lv_label_set_text(l, "Обновление 42% → ∞ gё «1:30» ₽");
        y += font->line_height;
    }
    lv_refr_now(d.disp);
    d.expect_picture("lumetta_fonts_l8");
}

// ---- The read cache ------------------------------------------------------------------------

struct MemoryFile {
    std::vector<uint8_t> bytes;
    uint32_t pos = 0;
    // Calls that reached the driver; reads answered from the cache leave it unchanged.
    int reads = 0;
};

MemoryFile g_file;

// The callbacks are plain function pointers, so the lambdas can't capture anything and work on
// g_file instead.
lv_fs_drv_t memory_driver() {
    lv_fs_drv_t drv;
    lv_fs_drv_init(&drv);
    drv.letter = 'M';
    drv.cache_size = 64;
    // Path and mode are ignored and the position is not rewound: a second open would go on where
    // the first stopped.
    drv.open_cb = [](lv_fs_drv_t*, const char*, lv_fs_mode_t) -> void* { return &g_file; };
    drv.close_cb = [](lv_fs_drv_t*, void*) { return LV_FS_RES_OK; };
    drv.read_cb = [](lv_fs_drv_t*, void*, void* buf, uint32_t btr, uint32_t* br) {
        g_file.reads++;
        // Near the end fewer bytes are given and the result is still OK; the caller learns of it
        // from *br alone.
        uint32_t left = uint32_t(g_file.bytes.size()) - g_file.pos;
        *br = btr < left ? btr : left;
        memcpy(buf, g_file.bytes.data() + g_file.pos, *br);
        g_file.pos += *br;
        return LV_FS_RES_OK;
    };
    drv.seek_cb = [](lv_fs_drv_t*, void*, uint32_t pos, lv_fs_whence_t whence) {
        uint32_t size = uint32_t(g_file.bytes.size());
        // From the end, pos counts backwards: 120 in a file of 300 gives 180, and more than the
        // size gives 0.
        g_file.pos = whence == LV_FS_SEEK_SET   ? pos
                     : whence == LV_FS_SEEK_CUR ? g_file.pos + pos
                                                : (pos <= size ? size - pos : 0);
        return LV_FS_RES_OK;
    };
    drv.tell_cb = [](lv_fs_drv_t*, void*, uint32_t* pos) {
        *pos = g_file.pos;
        return LV_FS_RES_OK;
    };
    return drv;
}

TEST_F(BuiltInFonts, SmallReadsComeFromTheDriversCache) {
    g_file = MemoryFile{};
    for (int i = 0; i < 300; i++) {
        // The factor 7 is odd, so the byte values repeat only after 256 bytes and a read from a
        // slightly wrong offset shows.
        g_file.bytes.push_back(uint8_t(i * 7));
    }
    // Static because the library keeps the pointer to a registered driver.
    static lv_fs_drv_t drv = memory_driver();
    lv_fs_drv_register(&drv);
    lv_fs_file_t f;
    ASSERT_EQ(lv_fs_open(&f, "M:x", LV_FS_MODE_RD), LV_FS_RES_OK);
    std::vector<uint8_t> got;
    for (int i = 0; i < 20; i++) { // 20 × 5 bytes: two cache fills of 64
        uint8_t piece[5];
        uint32_t n = 0;
        ASSERT_EQ(lv_fs_read(&f, piece, 5, &n), LV_FS_RES_OK);
        got.insert(got.end(), piece, piece + n);
    }
    // The first fill serves 12 pieces and 4 bytes of the 13th; the second starts at byte 64 and
    // covers the rest up to 100.
    EXPECT_EQ(g_file.reads, 2);
    EXPECT_EQ(got, std::vector<uint8_t>(g_file.bytes.begin(), g_file.bytes.begin() + 100));
    uint32_t pos = 0;
    // The caller's position, not the driver's, which the second fill has already moved to 128.
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 100u);
    // A read as large as the cache goes to the driver directly; from the end, to the end.
    std::vector<uint8_t> big(100);
    uint32_t n = 0;
    ASSERT_EQ(lv_fs_seek(&f, 120, LV_FS_SEEK_END), LV_FS_RES_OK);
    ASSERT_EQ(lv_fs_read(&f, big.data(), 100, &n), LV_FS_RES_OK);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(big[0], uint8_t(180 * 7));
    EXPECT_EQ(g_file.reads, 3);
    // The read before ended at 180 + 100 = 280, so 20 of the 300 bytes are left.
    ASSERT_EQ(lv_fs_read(&f, big.data(), 50, &n), LV_FS_RES_OK);
    EXPECT_EQ(n, 20u); // the file's end
    EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
}

} // namespace
} // namespace graphics_test
