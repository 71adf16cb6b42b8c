// The image converter's encoder.
#include "image_convert.h"

#include <cstring>
#include <map>

namespace image_convert {

namespace {

struct Name {
    const char* name;
    lv_color_format_t cf;
};

// Serves both the lookup by name and the list of names. A format added here also needs a case in
// encode's switch, or its pixels stay zero.
constexpr Name kFormats[] = {
    {"L8", LV_COLOR_FORMAT_L8},
    {"AL88", LV_COLOR_FORMAT_AL88},
    {"I1", LV_COLOR_FORMAT_I1},
    {"I2", LV_COLOR_FORMAT_I2},
    {"I4", LV_COLOR_FORMAT_I4},
    {"I8", LV_COLOR_FORMAT_I8},
    {"A1", LV_COLOR_FORMAT_A1},
    {"A2", LV_COLOR_FORMAT_A2},
    {"A4", LV_COLOR_FORMAT_A4},
    {"A8", LV_COLOR_FORMAT_A8},
    {"RGB565", LV_COLOR_FORMAT_RGB565},
    {"RGB888", LV_COLOR_FORMAT_RGB888},
    {"ARGB8888", LV_COLOR_FORMAT_ARGB8888},
    {"XRGB8888", LV_COLOR_FORMAT_XRGB8888},
};

// Pixel i as blue, green, red, alpha.
lv_color32_t pixel(const frame_dump::Picture& p, size_t i) {
    // A picture without an alpha plane counts as fully opaque.
    uint8_t a = p.alpha.empty() ? 255 : p.alpha[i];
    if (p.channels == 1) {
        uint8_t l = p.pixels[i];
        return lv_color32_t{l, l, l, a};
    }
    const uint8_t* rgb = &p.pixels[i * 3];
    return lv_color32_t{rgb[2], rgb[1], rgb[0], a};
}

uint8_t luminance(lv_color32_t c) {
    return lv_color_luminance(lv_color_t{c.blue, c.green, c.red});
}

// Packs the four channels into one number for the palette map. Alpha is part of it, so two colours
// that differ just in alpha take two palette entries.
uint32_t key(lv_color32_t c) {
    return uint32_t{c.blue} | uint32_t{c.green} << 8 | uint32_t{c.red} << 16 |
           uint32_t{c.alpha} << 24;
}

// Stores pixel x with the leftmost pixel in the highest bits. With 2 bits per pixel, x = 5 starts
// at bit 10, so it goes into byte 1 shifted left by 8 - 2 - 2 = 4. The value is ORed in, so the
// row must start as zeros and the value must fit in bpp bits.
void put_bits(uint8_t* row, uint32_t x, uint8_t bpp, uint8_t value) {
    uint32_t bit = x * bpp;
    row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (value << (8 - bpp - bit % 8)));
}

} // namespace

// The match is exact, including upper case. An unknown name yields a format that encode then turns
// down.
lv_color_format_t format_from_name(const std::string& name) {
    for (const Name& n : kFormats) {
        if (name == n.name) {
            return n.cf;
        }
    }
    return LV_COLOR_FORMAT_UNKNOWN;
}

std::string format_names() {
    std::string names;
    for (const Name& n : kFormats) {
        names += (names.empty() ? "" : ", ") + std::string(n.name);
    }
    return names;
}

bool encode(const frame_dump::Picture& p, lv_color_format_t cf, std::vector<uint8_t>* out,
            std::string* error) {
    uint8_t bpp = lv_color_format_get_bpp(cf);
    if (bpp == 0) {
        *error = "unknown colour format";
        return false;
    }
    // The image header holds width and height in 16 bits each.
    if (p.width == 0 || p.height == 0 || p.width > 0xFFFF || p.height > 0xFFFF ||
        (p.channels != 1 && p.channels != 3)) {
        *error = "the picture must be 1 to 65535 pixels wide and high";
        return false;
    }
    uint32_t stride = lv_draw_buf_width_to_stride(p.width, cf);
    // The stride is a 16-bit header field too. In ARGB8888 a width of 16384 already needs 65536
    // bytes and is refused.
    if (stride > 0xFFFF) {
        *error = "the picture is too wide for this colour format";
        return false;
    }
    uint32_t palette_size = lv_color_indexed_palette_size(cf);
    std::vector<lv_color32_t> palette;
    std::map<uint32_t, uint8_t> index_of;
    size_t n = size_t{p.width} * p.height;
    // Formats without a palette report size 0 and skip this. For the others, colours get their
    // index in the order in which they first appear, row by row.
    if (palette_size != 0) {
        for (size_t i = 0; i < n; i++) {
            lv_color32_t c = pixel(p, i);
            if (index_of.count(key(c)) == 0) {
                if (palette.size() == palette_size) {
                    *error = "the picture has more than " + std::to_string(palette_size) +
                             " colours, the most this format's palette holds";
                    return false;
                }
                index_of[key(c)] = static_cast<uint8_t>(palette.size());
                palette.push_back(c);
            }
        }
        // Fills the palette up to its full size, because the pixel rows follow at a fixed
        // distance: for I4 that is 16 entries of 4 bytes, even if the picture has two colours.
        palette.resize(palette_size, lv_color32_t{0, 0, 0, 0});
    }
    lv_image_header_t header{};
    header.magic = LV_IMAGE_HEADER_MAGIC;
    header.cf = cf;
    header.w = p.width;
    header.h = p.height;
    header.stride = stride;
    out->assign(sizeof header, 0);
    std::memcpy(out->data(), &header, sizeof header);
    for (const lv_color32_t& c : palette) {
        out->insert(out->end(), {c.blue, c.green, c.red, c.alpha});
    }
    size_t rows_at = out->size();
    // The zero fill matters: put_bits ORs into these bytes, and any padding at the end of a row
    // stays zero.
    out->resize(rows_at + size_t{stride} * p.height, 0);
    for (uint32_t y = 0; y < p.height; y++) {
        uint8_t* row = out->data() + rows_at + size_t{y} * stride;
        for (uint32_t x = 0; x < p.width; x++) {
            lv_color32_t c = pixel(p, size_t{y} * p.width + x);
            // Alpha formats: the alpha, or the grey value of a picture without alpha.
            uint8_t a = p.alpha.empty() ? luminance(c) : c.alpha;
            // Meant for formats of whole bytes. Below 8 bits per pixel the step is 0, and those
            // cases go through put_bits instead.
            uint8_t* px = row + x * (bpp / 8);
            switch (cf) {
            case LV_COLOR_FORMAT_I1:
            case LV_COLOR_FORMAT_I2:
            case LV_COLOR_FORMAT_I4:
            case LV_COLOR_FORMAT_I8:
                put_bits(row, x, bpp, index_of[key(c)]);
                break;
            case LV_COLOR_FORMAT_A1:
            case LV_COLOR_FORMAT_A2:
            case LV_COLOR_FORMAT_A4:
                // Keeps the highest bits of the alpha: for A2, 200 >> 6 gives 3.
                put_bits(row, x, bpp, static_cast<uint8_t>(a >> (8 - bpp)));
                break;
            case LV_COLOR_FORMAT_A8:
                px[0] = a;
                break;
            case LV_COLOR_FORMAT_L8:
                px[0] = luminance(c);
                break;
            case LV_COLOR_FORMAT_AL88:
                px[0] = luminance(c);
                px[1] = c.alpha;
                break;
            case LV_COLOR_FORMAT_RGB565: {
                // Cuts red, green and blue to 5, 6 and 5 bits and stores the low byte first. Pure
                // red is 0xF800, written as 00 F8.
                uint32_t v = (c.red >> 3) << 11 | (c.green >> 2) << 5 | c.blue >> 3;
                px[0] = static_cast<uint8_t>(v);
                px[1] = static_cast<uint8_t>(v >> 8);
                break;
            }
            case LV_COLOR_FORMAT_RGB888:
                // The colour struct lies in memory as blue, green, red, alpha, so its first three
                // bytes are the pixel as this format wants it.
                std::memcpy(px, &c, 3);
                break;
            case LV_COLOR_FORMAT_ARGB8888:
                std::memcpy(px, &c, 4);
                break;
            case LV_COLOR_FORMAT_XRGB8888:
                std::memcpy(px, &c, 3);
                // The fourth byte is unused in this format, so it gets a fixed value and the
                // picture's alpha is dropped.
                px[3] = 0xFF;
                break;
            default:
                break;
            }
        }
    }
    return true;
}

} // namespace image_convert
