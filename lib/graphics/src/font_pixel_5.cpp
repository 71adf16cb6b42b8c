// The built-in pixel font: 3 × 5 pixel letters on a 4-pixel advance, 1 bit per pixel,
// printable ASCII (small letters share the capitals' shapes). Designed for this device; the
// shapes are written below as rows and packed into the text-font format at compile time.
#include <array>

#include "internal.h"

namespace {

// pack() relies on these two for the space each glyph gets, so every string in kShapes must hold
// exactly kW * kH marks.
constexpr int kW = 3;
constexpr int kH = 5;

// U+0020 ... U+0060, then U+007B ... U+007E; five rows of three pixels each.
constexpr const char* kShapes[] = {
    "... ... ... ... ...", ".#. .#. .#. ... .#.", "#.# #.# ... ... ...", "#.# ### #.# ### #.#",
    ".## ##. .#. .## ##.", "#.. ..# .#. #.. ..#", ".#. #.# .#. #.# .##", ".#. .#. ... ... ...",
    "..# .#. .#. .#. ..#", "#.. .#. .#. .#. #..", "... #.# .#. #.# ...", "... .#. ### .#. ...",
    "... ... ... .#. #..", "... ... ### ... ...", "... ... ... ... .#.", "..# ..# .#. #.. #..",
    "### #.# #.# #.# ###", ".#. ##. .#. .#. ###", "### ..# ### #.. ###", "### ..# .## ..# ###",
    "#.# #.# ### ..# ..#", "### #.. ### ..# ###", "### #.. ### #.# ###", "### ..# .#. .#. .#.",
    "### #.# ### #.# ###", "### #.# ### ..# ###", "... .#. ... .#. ...", "... .#. ... .#. #..",
    "..# .#. #.. .#. ..#", "... ### ... ### ...", "#.. .#. ..# .#. #..", "### ..# .#. ... .#.",
    "### #.# #.# #.. ###", ".#. #.# ### #.# #.#", "##. #.# ##. #.# ##.", ".## #.. #.. #.. .##",
    "##. #.# #.# #.# ##.", "### #.. ##. #.. ###", "### #.. ##. #.. #..", ".## #.. #.# #.# .##",
    "#.# #.# ### #.# #.#", "### .#. .#. .#. ###", "..# ..# ..# #.# .#.", "#.# #.# ##. #.# #.#",
    "#.. #.. #.. #.. ###", "#.# ### ### #.# #.#", "##. #.# #.# #.# #.#", ".#. #.# #.# #.# .#.",
    "##. #.# ##. #.. #..", ".#. #.# #.# ##. .##", "##. #.# ##. #.# #.#", ".## #.. .#. ..# ##.",
    "### .#. .#. .#. .#.", "#.# #.# #.# #.# ###", "#.# #.# #.# #.# .#.", "#.# #.# ### ### #.#",
    "#.# #.# .#. #.# #.#", "#.# #.# .#. .#. .#.", "### ..# .#. #.. ###", "##. #.. #.. #.. ##.",
    "#.. #.. .#. ..# ..#", ".## ..# ..# ..# .##", ".#. #.# ... ... ...", "... ... ... ... ###",
    "#.. .#. ... ... ...", ".## .#. #.. .#. .##", ".#. .#. .#. .#. .#.", "##. .#. ..# .#. ##.",
    "... .#. #.# ... ...",
};
constexpr int kGlyphs = sizeof kShapes / sizeof kShapes[0]; // 69
// 15 pixels round up to 2 bytes, so each glyph starts on a byte boundary and its last bit stays
// unused.
constexpr int kBytesPerGlyph = (kW * kH + 7) / 8;

// Turns the marks into bits in the order lv_font_get_bitmap_fmt_txt reads them: highest bit first,
// with rows following one another directly. The exclamation mark, 010 010 010 000 010, becomes
// 0x49 0x04.
constexpr std::array<uint8_t, kGlyphs * kBytesPerGlyph> pack() {
    std::array<uint8_t, kGlyphs * kBytesPerGlyph> out{};
    for (int g = 0; g < kGlyphs; g++) {
        int bit = 0;
        for (const char* p = kShapes[g]; *p != 0; p++) {
            // Spaces only separate the rows for the reader and take up no bit.
            if (*p == ' ') {
                continue;
            }
            if (*p == '#') {
                out[g * kBytesPerGlyph + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
            // Dots advance the position too; their bits are already 0 because the array starts out
            // zeroed.
            bit++;
        }
    }
    return out;
}

constexpr std::array<uint8_t, kGlyphs* kBytesPerGlyph> kBitmaps = pack();

// Shape g gets id g + 1, since glyph_id uses 0 for a missing letter. The capital A is shape 33, so
// it has id 34 and its bitmap starts at byte 66. The advance is given in 1/16 pixel: 4 * 16 is 4
// pixels.
constexpr std::array<lv_font_fmt_txt_glyph_dsc_t, kGlyphs + 1> glyph_table() {
    std::array<lv_font_fmt_txt_glyph_dsc_t, kGlyphs + 1> out{}; // id 0: no glyph
    for (int g = 0; g < kGlyphs; g++) {
        out[g + 1] = lv_font_fmt_txt_glyph_dsc_t{
            static_cast<uint32_t>(g * kBytesPerGlyph), 4 * 16, kW, kH, 0, 0};
    }
    return out;
}

constexpr std::array<lv_font_fmt_txt_glyph_dsc_t, kGlyphs + 1> kGlyphTable = glyph_table();

// U+0061 ... U+007A use the capitals' glyphs: ids 34 ... 59 of the first range.
constexpr std::array<uint8_t, 26> small_letters() {
    // The list simply counts up from 0 to 25. Its first entry, 0, still counts as a glyph because
    // glyph_id accepts a zero at offset 0; so the small a gets 34 + 0, the same id as the capital.
    std::array<uint8_t, 26> out{};
    for (int i = 0; i < 26; i++) {
        out[i] = static_cast<uint8_t>(i);
    }
    return out;
}
constexpr std::array<uint8_t, 26> kSmall = small_letters();

// The order of kShapes and the start ids here must agree: 65 shapes take ids 1 to 65, and the last
// four take 66 to 69. The tilde, 0x7E, is offset 3 in the last range and so id 69, the final entry
// of kGlyphTable. A letter outside these ranges gets id 0.
const lv_font_fmt_txt_cmap_t kCmaps[] = {
    {0x20, 65, 1, nullptr, nullptr, 0, LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},
    {0x61, 26, 34, nullptr, kSmall.data(), 0, LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL},
    {0x7B, 4, 66, nullptr, nullptr, 0, LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},
};

// The null kerning table makes kerning() return 0, so letters keep their fixed advance. The 3 is
// the number of ranges in kCmaps and must change along with it.
const lv_font_fmt_txt_dsc_t kDsc = {
    kBitmaps.data(), kGlyphTable.data(), kCmaps, nullptr, 16, 3, 1, 0, LV_FONT_FMT_TXT_PLAIN};

} // namespace

// Both callbacks are the text-font ones and find their data through kDsc. There is no fallback, so
// a letter this font lacks ends as a placeholder.
extern "C" const lv_font_t lv_font_pixel_5 = {lv_font_get_glyph_dsc_fmt_txt,
                                              lv_font_get_bitmap_fmt_txt,
                                              7,
                                              1,
                                              -1,
                                              1,
                                              &kDsc,
                                              nullptr,
                                              nullptr};
