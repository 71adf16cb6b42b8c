// Fonts: glyph look-up through a font's callbacks and fallbacks, and the library's text-font
// format (character maps, glyph descriptors, packed bitmaps, kerning).
#include <string.h>

#include "internal.h"

namespace {

// The glyph id of a letter in a text-font, 0 when the font has none.
uint32_t glyph_id(const lv_font_fmt_txt_dsc_t* f, uint32_t letter) {
    // Ranges are tried in table order and the first one that contains the letter decides: a hole
    // in that range gives 0 at once, without a look at later ranges.
    for (uint16_t i = 0; i < f->cmap_num; i++) {
        const lv_font_fmt_txt_cmap_t& m = f->cmaps[i];
        // This test has to come before the subtraction, which is unsigned and would wrap round for
        // a letter below the range.
        if (letter < m.range_start) {
            continue;
        }
        uint32_t ofs = letter - m.range_start;
        if (ofs >= m.range_length) {
            continue;
        }
        switch (m.type) {
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
            return m.glyph_id_start + ofs;
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL: {
            uint8_t delta = static_cast<const uint8_t*>(m.glyph_id_ofs_list)[ofs];
            // A zero in the list marks a hole, except at offset 0, where it is the proper value
            // for the first letter of the range.
            return delta == 0 && ofs != 0 ? 0 : m.glyph_id_start + delta;
        }
        case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY:
        case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL: {
            // Lower-bound search, so unicode_list must be in ascending order; its entries are
            // offsets from range_start, not code points. With {0, 3, 7} and ofs 3, hi drops to 1,
            // then lo rises to 1, the matching place. When every entry is smaller, lo ends at
            // list_length, which is tested before the list is read there.
            uint32_t lo = 0;
            uint32_t hi = m.list_length;
            while (lo < hi) {
                uint32_t mid = (lo + hi) / 2;
                if (m.unicode_list[mid] < ofs) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            if (lo == m.list_length || m.unicode_list[lo] != ofs) {
                return 0;
            }
            // The tiny form numbers its glyphs in list order, so the place found is the id offset;
            // the full form looks the offset up in a parallel 16-bit list.
            if (m.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) {
                return m.glyph_id_start + lo;
            }
            return m.glyph_id_start + static_cast<const uint16_t*>(m.glyph_id_ofs_list)[lo];
        }
        }
    }
    return 0;
}

// Reads one entry of a pair list whose ids are 8-bit when size is 0 and 16-bit otherwise.
uint32_t pair_id(const void* ids, uint8_t size, uint32_t i) {
    return size == 0 ? static_cast<const uint8_t*>(ids)[i] : static_cast<const uint16_t*>(ids)[i];
}

// Kerning between two glyphs, in 1/16 pixel.
int32_t kerning(const lv_font_fmt_txt_dsc_t* f, uint32_t left, uint32_t right) {
    // Id 0 stands for no glyph, so a letter at the end of the text or missing from the font is not
    // kerned.
    if (f->kern_dsc == nullptr || left == 0 || right == 0) {
        return 0;
    }
    int32_t value = 0;
    if (f->kern_classes == 0) {
        auto* k = static_cast<const lv_font_fmt_txt_kern_pair_t*>(f->kern_dsc);
        uint32_t lo = 0;
        uint32_t hi = k->pair_cnt;
        // The left id goes in the high half, so pairs must be sorted by left id, then by right id.
        // Left 5 and right 9 give 5 * 65536 + 9 = 327689. A pair that isn't found leaves value at
        // 0.
        uint32_t key = (left << 16) | right;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            uint32_t at = (pair_id(k->glyph_ids, k->glyph_ids_size, mid * 2) << 16) |
                          pair_id(k->glyph_ids, k->glyph_ids_size, mid * 2 + 1);
            if (at == key) {
                value = k->values[mid]; // NOLINT(bugprone-signed-char-misuse): signed 4.4
                break;
            }
            if (at < key) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
    } else {
        auto* k = static_cast<const lv_font_fmt_txt_kern_classes_t*>(f->kern_dsc);
        uint8_t lc = k->left_class_mapping[left];
        uint8_t rc = k->right_class_mapping[right];
        // Class 0 means the glyph takes no part in kerning; real classes count from 1, hence the -
        // 1 in the index. Left class 2 and right class 3 with 4 right classes read entry 1 * 4 + 2
        // = 6.
        if (lc > 0 && rc > 0) {
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): kerning values are signed 4.4
            value = k->class_pair_values[(lc - 1) * k->right_class_cnt + (rc - 1)];
        }
    }
    // The scale is itself in sixteenths: 16 keeps the table's value, 8 halves it.
    return value * f->kern_scale / 16;
}

} // namespace

extern "C" {

// Asks each font along the fallback chain and stops at the first whose callback succeeds. If none
// does, the caller gets false and a zeroed placeholder descriptor that names the font it asked
// for.
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter,
                           uint32_t letter_next) {
    for (const lv_font_t* f = font; f != nullptr; f = f->fallback) {
        if (f->get_glyph_dsc != nullptr && f->get_glyph_dsc(f, dsc, letter, letter_next)) {
            // A glyph id only has meaning within the font that gave it, so the bitmap must later
            // be fetched through this font and not the one first asked.
            dsc->resolved_font = f;
            dsc->is_placeholder = false;
            return true;
        }
    }
    memset(dsc, 0, sizeof *dsc);
    dsc->resolved_font = font;
    dsc->is_placeholder = true;
    return false;
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t g;
    return lv_font_get_glyph_dsc(font, &g, letter, letter_next) ? g.adv_w : 0;
}

int32_t lv_font_get_line_height(const lv_font_t* font) {
    return font->line_height;
}

const lv_font_t* lv_font_get_default(void) {
    return &lv_font_pixel_5;
}

// Returning false leaves dsc untouched and lets lv_font_get_glyph_dsc go on to the fallback font.
bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter,
                                   uint32_t letter_next) {
    auto* f = static_cast<const lv_font_fmt_txt_dsc_t*>(font->dsc);
    uint32_t gid = glyph_id(f, letter);
    if (gid == 0) {
        return false;
    }
    const lv_font_fmt_txt_glyph_dsc_t& g = f->glyph_dsc[gid];
    int32_t adv = static_cast<int32_t>(g.adv_w);
    // The next letter is looked up in this same font, so there is no kerning between glyphs that
    // come from different fonts.
    uint32_t next_gid = letter_next != 0 ? glyph_id(f, letter_next) : 0;
    adv += kerning(f, gid, next_gid);
    // An advance of 64 with kerning -8 gives (56 + 8) >> 4 = 4 pixels; with -9 it gives 63 >> 4 =
    // 3.
    adv = (adv + 8) >> 4; // 1/16 pixel, rounded
    memset(dsc, 0, sizeof *dsc);
    dsc->resolved_font = font;
    // Strong negative kerning is cut off at 0, as it would otherwise wrap to a huge unsigned
    // advance.
    dsc->adv_w = static_cast<uint16_t>(adv < 0 ? 0 : adv);
    dsc->box_w = g.box_w;
    dsc->box_h = g.box_h;
    dsc->ofs_x = g.ofs_x;
    dsc->ofs_y = g.ofs_y;
    dsc->bpp = f->bpp;
    dsc->gid = gid;
    return true;
}

// Unpacks a glyph to one byte per pixel, 0 to 255, so out needs room for box_w * box_h bytes. The
// descriptor must already carry the gid and the resolved font from the look-up.
bool lv_font_get_bitmap_fmt_txt(const lv_font_glyph_dsc_t* dsc, uint8_t* out) {
    auto* f = static_cast<const lv_font_fmt_txt_dsc_t*>(dsc->resolved_font->dsc);
    if (f->bitmap_format != LV_FONT_FMT_TXT_PLAIN) {
        return false; // compressed fonts are unpacked when loaded
    }
    const lv_font_fmt_txt_glyph_dsc_t& g = f->glyph_dsc[dsc->gid];
    const uint8_t* bits = f->glyph_bitmap + g.bitmap_index;
    uint32_t n = static_cast<uint32_t>(g.box_w) * g.box_h;
    uint32_t bpp = f->bpp;
    // Zero bits would make max 0 and the scaling below divide by it; more than 8 would not suit
    // the one-byte output.
    if (bpp == 0 || bpp > 8) {
        return false;
    }
    uint32_t max = (1u << bpp) - 1;
    // Pixels are packed most significant bit first, rows not padded.
    for (uint32_t i = 0; i < n; i++) {
        // At 4 bits per pixel, pixel 3 starts at bit 12, which is the low half of byte 1.
        uint32_t bit = i * bpp;
        uint32_t v = 0;
        for (uint32_t k = 0; k < bpp; k++) {
            uint32_t b = bit + k;
            v = (v << 1) | ((bits[b >> 3] >> (7 - (b & 7))) & 1u);
        }
        // Stretches the value to the full byte range: at 2 bits per pixel max is 3, so 2 becomes 2
        // * 255 / 3 = 170.
        out[i] = static_cast<uint8_t>(v * 255 / max);
    }
    return true;
}

} // extern "C"
