// Colour formats of images, pixel buffers, and reading one pixel of any format.
#include <string.h>

#include "image_pixels.h"
#include "internal.h"

namespace graphics {

// Works out how images are laid out in memory and reads single pixels of the supported formats as
// 32-bit colour. Format numbers from headers pass through image_format first; unsupported ones
// become unknown, whose 0 bits per pixel make image_view and lv_draw_buf_create refuse them.
// image_view must succeed before pixels are read, because it checks the sizes and finds palette
// and rows, while image_row_pixel does no bounds checks. Strides, palette sizes and total sizes
// build on the same bits-per-pixel table.
lv_color_format_t image_format(uint32_t cf) {
    switch (cf) {
    case LV_COLOR_FORMAT_L8:
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_I8:
    case LV_COLOR_FORMAT_A1:
    case LV_COLOR_FORMAT_A2:
    case LV_COLOR_FORMAT_A4:
    case LV_COLOR_FORMAT_A8:
    case LV_COLOR_FORMAT_RGB888:
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888:
    case LV_COLOR_FORMAT_RGB565:
    case LV_COLOR_FORMAT_AL88:
        return static_cast<lv_color_format_t>(cf);
    default:
        return LV_COLOR_FORMAT_UNKNOWN;
    }
}

uint32_t image_stride(const lv_image_header_t& header) {
    return header.stride != 0
               ? header.stride
               : lv_draw_buf_width_to_stride(header.w, graphics::image_format(header.cf));
}

// Computed in 64 bits so that large headers cannot wrap to a small size. I2 at 10 x 3 takes 4
// palette entries of 4 bytes and 3 rows of 3 bytes, 25 in all.
uint64_t image_data_size(const lv_image_header_t& header) {
    auto cf = graphics::image_format(header.cf);
    return uint64_t{lv_color_indexed_palette_size(cf)} * sizeof(lv_color32_t) +
           uint64_t{image_stride(header)} * header.h;
}

bool image_view(const lv_image_header_t& header, const uint8_t* data, uint32_t data_size,
                ImageView* view) {
    auto cf = graphics::image_format(header.cf);
    uint32_t stride = image_stride(header);
    // A stride shorter than a row, or data shorter than palette and rows together, would let later
    // reads run past the buffer.
    if (lv_color_format_get_bpp(cf) == 0 || stride < lv_draw_buf_width_to_stride(header.w, cf) ||
        data == nullptr || image_data_size(header) > data_size) {
        return false;
    }
    // The palette lies in front of the rows. The view only points into data, so it is valid no
    // longer than that buffer.
    uint32_t palette_bytes = lv_color_indexed_palette_size(cf) * sizeof(lv_color32_t);
    *view = ImageView{cf,
                      static_cast<int32_t>(header.w),
                      static_cast<int32_t>(header.h),
                      stride,
                      data + palette_bytes,
                      palette_bytes != 0 ? reinterpret_cast<const lv_color32_t*>(data) : nullptr};
    return true;
}

lv_color32_t image_row_pixel(const ImageView& v, const uint8_t* row, int32_t x) {
    uint8_t bpp = lv_color_format_get_bpp(v.cf);
    if (bpp < 8) {
        // Packed pixels, the first one in the most significant bits.
        uint32_t bit = static_cast<uint32_t>(x) * bpp;
        uint8_t mask = static_cast<uint8_t>((1u << bpp) - 1);
        // For A2 and x 5, bit is 10: byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3.
        auto value = static_cast<uint8_t>((row[bit / 8] >> (8 - bpp - bit % 8)) & mask);
        if (lv_color_format_is_indexed(v.cf)) {
            return v.palette[value];
        }
        // Stretches the value so that the largest becomes 255: with 2 bits, 2 gives 170 and 3
        // gives 255.
        return lv_color32_t{0, 0, 0, static_cast<uint8_t>(value * 255 / mask)};
    }
    const uint8_t* p = row + static_cast<uint32_t>(x) * (bpp / 8);
    switch (v.cf) {
    case LV_COLOR_FORMAT_I8:
        return v.palette[p[0]];
    case LV_COLOR_FORMAT_A8:
        return lv_color32_t{0, 0, 0, p[0]};
    case LV_COLOR_FORMAT_L8:
        return lv_color32_t{p[0], p[0], p[0], 255};
    case LV_COLOR_FORMAT_AL88:
        return lv_color32_t{p[0], p[0], p[0], p[1]};
    case LV_COLOR_FORMAT_RGB565: {
        // The low byte comes first. Each channel is then scaled to 0..255, so a red of 31 becomes
        // 255 and 16 becomes 131.
        uint32_t c = p[0] | (p[1] << 8);
        auto r = static_cast<uint8_t>(((c >> 11) & 0x1F) * 255 / 31);
        auto g = static_cast<uint8_t>(((c >> 5) & 0x3F) * 255 / 63);
        auto b = static_cast<uint8_t>((c & 0x1F) * 255 / 31);
        return lv_color32_t{b, g, r, 255};
    }
    case LV_COLOR_FORMAT_RGB888:
        return lv_color32_t{p[0], p[1], p[2], 255};
    case LV_COLOR_FORMAT_ARGB8888:
        return lv_color32_t{p[0], p[1], p[2], p[3]};
    case LV_COLOR_FORMAT_XRGB8888:
        // The fourth byte is ignored and the pixel is opaque.
        return lv_color32_t{p[0], p[1], p[2], 255};
    default:
        return lv_color32_t{0, 0, 0, 0};
    }
}

} // namespace graphics

extern "C" {

uint8_t lv_color_format_get_bpp(lv_color_format_t cf) {
    switch (cf) {
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_A1:
        return 1;
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_A2:
        return 2;
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_A4:
        return 4;
    case LV_COLOR_FORMAT_I8:
    case LV_COLOR_FORMAT_A8:
    case LV_COLOR_FORMAT_L8:
        return 8;
    case LV_COLOR_FORMAT_AL88:
    case LV_COLOR_FORMAT_RGB565:
        return 16;
    case LV_COLOR_FORMAT_RGB888:
        return 24;
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888:
        return 32;
    default:
        // Callers take 0 as the mark of an unsupported format.
        return 0;
    }
}

bool lv_color_format_is_indexed(lv_color_format_t cf) {
    // Relies on the indexed formats having consecutive values; the alpha test below does the same.
    return cf >= LV_COLOR_FORMAT_I1 && cf <= LV_COLOR_FORMAT_I8;
}

bool lv_color_format_is_alpha_only(lv_color_format_t cf) {
    return cf >= LV_COLOR_FORMAT_A1 && cf <= LV_COLOR_FORMAT_A8;
}

uint32_t lv_color_indexed_palette_size(lv_color_format_t cf) {
    // One entry for each value a pixel can have: 16 for I4, 256 for I8.
    return lv_color_format_is_indexed(cf) ? 1u << lv_color_format_get_bpp(cf) : 0;
}

uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf) {
    // Rounds up to whole bytes: 10 pixels of 1 bit need (10 + 7) / 8 = 2.
    return (w * lv_color_format_get_bpp(cf) + 7) / 8;
}

lv_color32_t lv_color32_make(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return lv_color32_t{b, g, r, a};
}

// A stride of 0 means rows without padding. The caller owns the result and releases it with
// lv_draw_buf_destroy; null means refused arguments or no memory.
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    uint32_t tight = lv_draw_buf_width_to_stride(w, cf);
    if (stride == 0) {
        stride = tight;
    }
    if (lv_color_format_get_bpp(cf) == 0 || w > 0xFFFF || h > 0xFFFF || stride > 0xFFFF ||
        stride < tight) {
        return nullptr;
    }
    lv_image_header_t header{};
    header.magic = LV_IMAGE_HEADER_MAGIC;
    header.cf = cf;
    header.flags = LV_IMAGE_FLAGS_ALLOCATED | LV_IMAGE_FLAGS_MODIFIABLE;
    header.w = w;
    header.h = h;
    header.stride = stride;
    uint64_t size = graphics::image_data_size(header);
    // data_size has only 32 bits, so larger images are refused.
    if (size > UINT32_MAX) {
        return nullptr;
    }
    auto* buf = static_cast<lv_draw_buf_t*>(lv_malloc_zeroed(sizeof(lv_draw_buf_t)));
    // An empty image still gets one byte, so a null pointer here can only mean that memory ran
    // out.
    auto* data = static_cast<uint8_t*>(lv_malloc_zeroed(size != 0 ? size : 1));
    if (buf == nullptr || data == nullptr) {
        LV_LOG_WARN("Out of memory");
        // One of the two allocations may have succeeded, so both are released.
        lv_free(buf);
        lv_free(data);
        return nullptr;
    }
    buf->header = header;
    buf->data_size = static_cast<uint32_t>(size);
    buf->data = data;
    buf->unaligned_data = data;
    return buf;
}

void lv_draw_buf_destroy(lv_draw_buf_t* buf) {
    if (buf == nullptr) {
        return;
    }
    // Frees the address that was allocated, which is kept apart from data.
    lv_free(buf->unaligned_data);
    lv_free(buf);
}

} // extern "C"
