// Text: UTF-8 letters, line breaking, text sizes and drawing glyphs.
#include <string.h>

#include "internal.h"

namespace {} // namespace

namespace graphics {

// Decodes one UTF-8 letter at *i and moves past it; a broken sequence reads as U+FFFD.
uint32_t next_letter(const char* s, uint32_t* i) {
    // At the terminator the index does not move, so callers can look ahead at the end of a text
    // and get 0 each time.
    auto b = static_cast<uint8_t>(s[*i]);
    if (b == 0) {
        return 0;
    }
    (*i)++;
    if (b < 0x80) {
        return b;
    }
    // The lead byte tells how many bytes follow. A continuation byte in this place gives -1 and is
    // consumed alone, so decoding resumes at the next byte.
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (extra < 0) {
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte: 5, 4 or 3 for one, two or three following bytes.
    // For 0xC3 0xA9 this leaves 0x03, and the second byte makes it 0xE9.
    uint32_t cp = b & (0x3Fu >> extra);
    for (int k = 0; k < extra; k++) {
        auto c = static_cast<uint8_t>(s[*i]);
        // The byte that does not fit is not consumed and is decoded as a letter of its own. The
        // terminator fails this test too, so a cut-off sequence never reads past the end.
        if ((c & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
        (*i)++;
    }
    return cp;
}

} // namespace graphics

namespace {

using graphics::next_letter;

// The following letter is passed on for kerning. The spacing is added after every letter, so a
// line's last one carries spacing too.
int32_t letter_width(const lv_font_t* font, uint32_t letter, uint32_t next, int32_t space) {
    return lv_font_get_glyph_width(font, letter, next) + space;
}

// The byte length of the line that starts at text: up to a line end, or the last space that
// keeps it within max_width (a word longer than the line is broken where it must be).
uint32_t line_length(const char* text, const lv_font_t* font, int32_t letter_space,
                     int32_t max_width, int32_t* width_out) {
    uint32_t i = 0;
    int32_t width = 0;
    uint32_t last_space = 0;
    int32_t width_at_space = 0;
    while (text[i] != 0) {
        uint32_t start = i;
        uint32_t letter = next_letter(text, &i);
        if (letter == '\n') {
            *width_out = width;
            return i;
        }
        uint32_t peek = i;
        uint32_t next = next_letter(text, &peek);
        int32_t w = letter_width(font, letter, next, letter_space);
        // The spacing after the last letter does not count towards the limit. Requiring start > 0
        // puts at least one letter on a line, so callers always move forward. A max_width of 0
        // turns wrapping off.
        if (max_width > 0 && width + w - letter_space > max_width && start > 0) {
            // With letters and spaces 10 wide, no spacing and a limit of 50, "abc defg" overflows
            // at the e. The line goes back to the space: length 4, width 30, and the next line
            // starts at the d.
            if (last_space > 0) {
                *width_out = width_at_space;
                return last_space;
            }
            *width_out = width;
            return start;
        }
        if (letter == ' ') {
            // The position after the space but the width before it: the space is consumed with
            // this line without counting in its width.
            last_space = i;
            width_at_space = width;
        }
        width += w;
    }
    *width_out = width > 0 ? width - letter_space : 0;
    return i;
}

} // namespace

namespace graphics {

uint32_t text_line_length(const char* text, const lv_font_t* font, int32_t letter_space,
                          int32_t max_width, int32_t* width_out) {
    return line_length(text, font, letter_space, max_width, width_out);
}

} // namespace graphics

namespace {

void draw_glyph(lv_layer_t* layer, const lv_font_t* font, uint32_t letter, uint32_t next,
                int32_t pen_x, int32_t line_top, lv_color_t color, lv_opa_t opa) {
    lv_font_glyph_dsc_t g;
    // A glyph without pixels, such as a space, draws nothing; the caller still advances the pen.
    if (!lv_font_get_glyph_dsc(font, &g, letter, next) || g.box_w == 0 || g.box_h == 0) {
        return;
    }
    // The bitmap's top row: the base line is base_line above the bottom of the line.
    int32_t base_y = line_top + font->line_height - font->base_line;
    int32_t x0 = pen_x + g.ofs_x;
    // With a line top of 0, a line height of 20 and a base line of 4, the base is at 16. A glyph
    // 10 high with an offset of -3 then starts at row 9.
    int32_t y0 = base_y - g.ofs_y - g.box_h;
    lv_area_t box{x0, y0, x0 + g.box_w - 1, y0 + g.box_h - 1};
    lv_area_t clip;
    if (!lv_area_intersect(&clip, &box, &layer->clip_area)) {
        return;
    }
    uint8_t small[256];
    uint32_t need = static_cast<uint32_t>(g.box_w) * g.box_h;
    // Needs one byte of coverage per pixel. Glyphs of up to 256 pixels use the stack, larger ones
    // the heap.
    uint8_t* bitmap = need <= sizeof small ? small : static_cast<uint8_t*>(lv_malloc(need));
    // The glyph may come from another font than the one asked for, and that font has to supply the
    // bitmap.
    const lv_font_t* f = g.resolved_font != nullptr ? g.resolved_font : font;
    if (bitmap != nullptr && f->get_glyph_bitmap(&g, bitmap)) {
        for (int32_t y = clip.y1; y <= clip.y2; y++) {
            for (int32_t x = clip.x1; x <= clip.x2; x++) {
                // Indexed from the glyph's box, not from the clipped area, so a partly visible
                // glyph shows the right part.
                uint8_t cov = bitmap[(y - y0) * g.box_w + (x - x0)];
                graphics::blend_pixel(layer, x, y, color,
                                      static_cast<lv_opa_t>((cov * opa + 127) / 255));
            }
        }
    }
    if (bitmap != small) {
        lv_free(bitmap);
    }
}

} // namespace

extern "C" {

void lv_text_get_size(lv_point_t* size, const char* text, const lv_font_t* font,
                      int32_t letter_space, int32_t line_space, int32_t max_width,
                      lv_text_flag_t flag) {
    if ((flag & LV_TEXT_FLAG_EXPAND) != 0) {
        max_width = 0;
    }
    size->x = 0;
    size->y = 0;
    // A missing text measures 0 by 0, while an empty one still counts as a line and gets one line
    // height.
    if (text == nullptr || font == nullptr) {
        return;
    }
    int32_t lines = 0;
    uint32_t at = 0;
    do {
        int32_t w;
        uint32_t n = line_length(text + at, font, letter_space, max_width, &w);
        size->x = w > size->x ? w : size->x;
        lines++;
        // Reached for an empty text or after a final line end: "a\n" counts as two lines, the
        // second one empty.
        if (n == 0) {
            break;
        }
        at += n;
    } while (text[at] != 0 || (at > 0 && text[at - 1] == '\n'));
    // Line spacing lies between lines only: 3 lines of 20 with a spacing of 4 make 68.
    size->y = lines * font->line_height + (lines - 1) * line_space;
}

void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    lv_opa_t opa = static_cast<lv_opa_t>((dsc->opa * layer->opa + 127) / 255);
    if (dsc->text == nullptr || dsc->font == nullptr || opa == 0) {
        return;
    }
    lv_area_t saved = layer->clip_area;
    // Glyphs are cut at the label's box as well as at the layer's clip area. The saved area is put
    // back on both ways out, since later drawing uses the same layer.
    if (!lv_area_intersect(&layer->clip_area, &saved, coords)) {
        layer->clip_area = saved;
        return;
    }
    const char* text = dsc->text;
    int32_t max_width = (dsc->flag & LV_TEXT_FLAG_EXPAND) != 0 ? 0 : lv_area_get_width(coords);
    int32_t box_width = lv_area_get_width(coords);
    int32_t top = coords->y1;
    uint32_t at = 0;
    // Lines above the clip area are still walked, because their breaks decide where the visible
    // ones start; the loop ends once a line would begin below it.
    while (top <= layer->clip_area.y2) {
        int32_t w;
        uint32_t n = line_length(text + at, dsc->font, dsc->letter_space, max_width, &w);
        int32_t x = coords->x1;
        if (dsc->align == LV_TEXT_ALIGN_CENTER) {
            // A line of 60 in a box of 100 starts 20 in. An unwrapped line of 120 starts 10 to the
            // left and is cut on both sides.
            x += (box_width - w) / 2;
        } else if (dsc->align == LV_TEXT_ALIGN_RIGHT) {
            x += box_width - w;
        }
        uint32_t i = at;
        while (i < at + n) {
            uint32_t letter = next_letter(text, &i);
            uint32_t peek = i;
            // Looks ahead past the end of the line, as line_length does, so the advances match the
            // measured width.
            uint32_t next = next_letter(text, &peek);
            if (letter == '\n') {
                break;
            }
            draw_glyph(layer, dsc->font, letter, next, x, top, dsc->color, opa);
            x += letter_width(dsc->font, letter, next, dsc->letter_space);
        }
        if (n == 0 || text[at + n] == 0) {
            break;
        }
        at += n;
        top += dsc->font->line_height + dsc->line_space;
    }
    layer->clip_area = saved;
}

} // extern "C"
