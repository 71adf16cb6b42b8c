// The canvas: an image whose pixels are a buffer the caller (or the canvas's user) writes.
#include <string.h>

#include "image_pixels.h"
#include "internal.h"

namespace {

// The cast has no run-time check: obj must have been created with lv_canvas_class, whose instance
// size covers all of lv_canvas_t.
lv_canvas_t* as_canvas(lv_obj_t* obj) {
    return reinterpret_cast<lv_canvas_t*>(obj);
}

// Fills the descriptor that lives inside the canvas object and makes it the image source. Its
// address stays the same for the object's life, and the pixels are pointed to, not copied.
void show(lv_obj_t* obj, const lv_image_header_t& header, uint8_t* data, uint32_t data_size) {
    lv_canvas_t* c = as_canvas(obj);
    c->dsc.header = header;
    c->dsc.data = data;
    c->dsc.data_size = data_size;
    lv_image_set_src(obj, &c->dsc);
}

// The view of the canvas's pixels and the address of pixel (x, y); null outside.
uint8_t* pixel_at(lv_obj_t* obj, int32_t x, int32_t y, graphics::ImageView* v) {
    const lv_image_dsc_t& d = as_canvas(obj)->dsc;
    // image_view has to succeed before x and y can be compared with v->w and v->h, so callers may
    // use v only when the result is not null.
    if (d.data == nullptr || !graphics::image_view(d.header, d.data, d.data_size, v) || x < 0 ||
        y < 0 || x >= v->w || y >= v->h) {
        return nullptr;
    }
    // This is the start of row y; x was only range-checked, and the column offset is added by
    // write_px or image_row_pixel.
    return const_cast<uint8_t*>(v->rows) + static_cast<size_t>(y) * v->stride;
}

void write_px(const graphics::ImageView& v, uint8_t* row, int32_t x, lv_color_t c, lv_opa_t opa) {
    uint8_t bpp = lv_color_format_get_bpp(v.cf);
    if (bpp < 8) {
        // Narrow pixels are packed from the high bits down. At 2 bits per pixel, x = 5 gives bit
        // 10, so byte 1 with shift 8 - 2 - 2 = 4, which is bits 5 and 4.
        uint32_t bit = static_cast<uint32_t>(x) * bpp;
        uint8_t mask = static_cast<uint8_t>((1u << bpp) - 1);
        // An indexed pixel holds a palette index, passed in the blue channel; otherwise the top
        // bits of the opacity are kept, so 200 at 2 bits becomes 3.
        uint8_t value = lv_color_format_is_indexed(v.cf) ? c.blue : opa >> (8 - bpp);
        uint32_t shift = 8 - bpp - bit % 8;
        row[bit / 8] =
            static_cast<uint8_t>((row[bit / 8] & ~(mask << shift)) | ((value & mask) << shift));
        return;
    }
    uint8_t* p = row + static_cast<uint32_t>(x) * (bpp / 8);
    switch (v.cf) {
    case LV_COLOR_FORMAT_I8:
        p[0] = c.blue;
        break;
    case LV_COLOR_FORMAT_A8:
        p[0] = opa;
        break;
    case LV_COLOR_FORMAT_L8:
        p[0] = lv_color_luminance(c);
        break;
    case LV_COLOR_FORMAT_AL88:
        p[0] = lv_color_luminance(c);
        p[1] = opa;
        break;
    case LV_COLOR_FORMAT_RGB565: {
        // Packed as 5-6-5 bits, low byte first: pure red is 0xF800, stored as 0x00, 0xF8.
        uint32_t v565 = ((c.red >> 3) << 11) | ((c.green >> 2) << 5) | (c.blue >> 3);
        p[0] = static_cast<uint8_t>(v565);
        p[1] = static_cast<uint8_t>(v565 >> 8);
        break;
    }
    case LV_COLOR_FORMAT_RGB888:
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888:
        p[0] = c.blue;
        p[1] = c.green;
        p[2] = c.red;
        // RGB888 has three bytes per pixel, so a fourth write would land on the next pixel.
        if (v.cf != LV_COLOR_FORMAT_RGB888) {
            p[3] = v.cf == LV_COLOR_FORMAT_ARGB8888 ? opa : 0xFF;
        }
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

const lv_obj_class_t lv_canvas_class = {&lv_image_class, nullptr,         nullptr,
                                        nullptr,         nullptr,         "canvas",
                                        LV_SIZE_CONTENT, LV_SIZE_CONTENT, sizeof(lv_canvas_t)};

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The size is worked out from w, h and cf, so buf must hold at least that many bytes.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
    lv_image_header_t header{};
    header.magic = LV_IMAGE_HEADER_MAGIC;
    header.cf = cf;
    header.flags = LV_IMAGE_FLAGS_MODIFIABLE;
    header.w = static_cast<uint32_t>(w);
    header.h = static_cast<uint32_t>(h);
    header.stride = lv_draw_buf_width_to_stride(header.w, cf);
    // A plain buffer has no draw buffer behind it, so one set earlier must not be returned any
    // more.
    as_canvas(obj)->draw_buf = nullptr;
    show(obj, header, static_cast<uint8_t*>(buf),
         static_cast<uint32_t>(graphics::image_data_size(header)));
}

// Header, data pointer and size are taken over now; later changes to these fields in draw_buf need
// another call.
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf) {
    as_canvas(obj)->draw_buf = draw_buf;
    show(obj, draw_buf->header, draw_buf->data, draw_buf->data_size);
}

lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj) {
    return as_canvas(obj)->draw_buf;
}

void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    graphics::ImageView v;
    uint8_t* row = pixel_at(obj, x, y, &v);
    if (row == nullptr) {
        return;
    }
    write_px(v, row, x, color, opa);
    // x and y count from the canvas's corner, the invalidated area from the display's. Both ends
    // are inclusive, so equal corners mean one pixel.
    lv_area_t a{obj->coords.x1 + x, obj->coords.y1 + y, obj->coords.x1 + x, obj->coords.y1 + y};
    lv_obj_invalidate_area(obj, &a);
}

lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y) {
    graphics::ImageView v;
    const uint8_t* row = pixel_at(obj, x, y, &v);
    // A position outside, or a canvas without a buffer, reads as transparent black, just like a
    // pixel with that value.
    return row != nullptr ? graphics::image_row_pixel(v, row, x) : lv_color32_t{0, 0, 0, 0};
}

void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    graphics::ImageView v;
    // Asking for pixel (0, 0) checks the buffer and fills v; an empty canvas fails here too.
    if (pixel_at(obj, 0, 0, &v) == nullptr) {
        return;
    }
    for (int32_t y = 0; y < v.h; y++) {
        uint8_t* row = const_cast<uint8_t*>(v.rows) + static_cast<size_t>(y) * v.stride;
        for (int32_t x = 0; x < v.w; x++) {
            write_px(v, row, x, color, opa);
        }
    }
    lv_obj_invalidate(obj);
}

void lv_canvas_set_palette(lv_obj_t* obj, uint8_t index, lv_color32_t color) {
    lv_image_dsc_t& d = as_canvas(obj)->dsc;
    auto cf = graphics::image_format(d.header.cf);
    if (d.data == nullptr || index >= lv_color_indexed_palette_size(cf)) {
        return;
    }
    // The palette sits at the start of the data, four bytes per entry, so index 3 is at offset 12.
    memcpy(const_cast<uint8_t*>(d.data) + index * sizeof color, &color, sizeof color);
    lv_obj_invalidate(obj);
}

} // extern "C"
