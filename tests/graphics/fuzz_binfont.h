// The binary font loader's fuzz target: load the bytes as a font and, when that works, look
// up and unpack every glyph a text could ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lvgl.h"

namespace graphics_fuzz {

inline void binfont(const uint8_t* data, size_t size) {
    lv_font_t* font = lv_binfont_create_from_buffer(data, static_cast<uint32_t>(size));
    if (font == nullptr) {
        return;
    }
    std::vector<uint8_t> bitmap;
    for (uint32_t letter = 0; letter < 0x500; letter++) {
        lv_font_glyph_dsc_t g;
        if (lv_font_get_glyph_dsc(font, &g, letter, letter + 1)) {
            bitmap.resize(static_cast<size_t>(g.box_w) * g.box_h + 1);
            g.resolved_font->get_glyph_bitmap(&g, bitmap.data());
        }
    }
    lv_binfont_destroy(font);
}

} // namespace graphics_fuzz

#ifdef GRAPHICS_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    graphics_fuzz::binfont(data, size);
    return 0;
}
#endif
