// The built-in pixel font and the binary font loader's handling of broken files.
#include <cstring>
#include <vector>

#include "host_display.h"

namespace graphics_test {
namespace {

std::vector<uint8_t> bitmap_of(const lv_font_t* font, uint32_t letter, lv_font_glyph_dsc_t* g) {
    EXPECT_TRUE(lv_font_get_glyph_dsc(font, g, letter, 0)) << letter;
    std::vector<uint8_t> out(static_cast<size_t>(g->box_w) * g->box_h);
    EXPECT_TRUE(g->resolved_font->get_glyph_bitmap(g, out.data()));
    return out;
}

TEST(PixelFont, EveryPrintableLetterIsAThreeByFiveGlyphOnTheBaseLine) {
    for (uint32_t c = 0x20; c <= 0x7E; c++) {
        lv_font_glyph_dsc_t g;
        std::vector<uint8_t> bits = bitmap_of(&lv_font_pixel_5, c, &g);
        EXPECT_EQ(g.adv_w, 4) << c;
        EXPECT_EQ(g.box_w, 3) << c;
        EXPECT_EQ(g.box_h, 5) << c;
        EXPECT_EQ(g.ofs_y, 0) << c;
        size_t lit = 0;
        for (uint8_t v : bits) {
            EXPECT_TRUE(v == 0 || v == 255);
            lit += v != 0;
        }
        EXPECT_EQ(lit == 0, c == ' ') << "letter " << c;
    }
    lv_font_glyph_dsc_t small;
    lv_font_glyph_dsc_t capital;
    EXPECT_EQ(bitmap_of(&lv_font_pixel_5, 'q', &small), bitmap_of(&lv_font_pixel_5, 'Q', &capital));
    EXPECT_NE(bitmap_of(&lv_font_pixel_5, 'O', &small), bitmap_of(&lv_font_pixel_5, 'Q', &capital));
    lv_font_glyph_dsc_t none;
    EXPECT_FALSE(lv_font_get_glyph_dsc(&lv_font_pixel_5, &none, 0xE9, 0));
    EXPECT_TRUE(none.is_placeholder);
    EXPECT_EQ(lv_font_get_glyph_width(&lv_font_pixel_5, 0x7F, 0), 0);
}

TEST(PixelFont, AFallbackFontAnswersWhatTheFirstLacks) {
    // A font without glyphs of its own that falls back to the pixel font.
    lv_font_fmt_txt_dsc_t empty{};
    lv_font_t font{lv_font_get_glyph_dsc_fmt_txt,
                   lv_font_get_bitmap_fmt_txt,
                   9,
                   2,
                   0,
                   0,
                   &empty,
                   &lv_font_pixel_5,
                   nullptr};
    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(&font, &g, 'K', 0));
    EXPECT_EQ(g.resolved_font, &lv_font_pixel_5);
}

TEST(BinFont, NotAFontIsRefused) {
    const char junk[] = "this is not a font file at all, just text of some length";
    EXPECT_EQ(lv_binfont_create_from_buffer(junk, sizeof junk), nullptr);
    EXPECT_EQ(lv_binfont_create_from_buffer(nullptr, 10), nullptr);
    EXPECT_EQ(lv_binfont_create("Z:/no/such/drive.font"), nullptr);
}

} // namespace
} // namespace graphics_test
