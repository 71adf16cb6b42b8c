// Reading the pixels of an image in any of its colour formats, for the renderer and the canvas.
#pragma once

#include "lvgl.h"

namespace graphics {

// An image's pixels as they lie in memory: rows of `stride` bytes, after the palette for
// indexed formats.
struct ImageView {
    lv_color_format_t cf;
    int32_t w, h;
    uint32_t stride;
    const uint8_t* rows;
    const lv_color32_t* palette; // indexed formats only
};

// The colour format a header names, UNKNOWN for codes that are none (a file may hold any byte).
lv_color_format_t image_format(uint32_t cf);

// The view of a decoded image (palette first for indexed formats); false when the buffer is
// too small for its header.
bool image_view(const lv_image_header_t& header, const uint8_t* data, uint32_t data_size,
                ImageView* view);
// Pixel x of one row (alpha-only formats: black with that alpha).
lv_color32_t image_row_pixel(const ImageView& view, const uint8_t* row, int32_t x);
// Bytes an image of this header needs: the palette and stride × height.
uint64_t image_data_size(const lv_image_header_t& header);
// The header's stride, or the tight stride when it is 0.
uint32_t image_stride(const lv_image_header_t& header);

void images_init();
void images_deinit();

} // namespace graphics
