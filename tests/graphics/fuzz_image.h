// The image decoder's fuzz target: the bytes as a ".image" file on a memory drive, read for its
// header, opened whole (as indices and as 32-bit pixels), read line by line, and drawn into a
// small L8 and RGB888 buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lvgl.h"
#include "memory_drive.h"

namespace graphics_fuzz {

inline void draw_into(lv_color_format_t cf, const char* path) {
    std::vector<uint8_t> buf(16 * 16 * 3);
    lv_layer_t layer{};
    layer.buf = buf.data();
    layer.stride = 16 * lv_color_format_get_size(cf);
    layer.color_format = cf;
    layer.buf_area = lv_area_t{0, 0, 15, 15};
    layer.clip_area = layer.buf_area;
    layer.opa = LV_OPA_COVER;
    lv_draw_image_dsc_t dsc;
    lv_draw_image_dsc_init(&dsc);
    dsc.src = path;
    dsc.recolor_opa = LV_OPA_50;
    lv_area_t at{-3, -2, 12, 13};
    lv_draw_image(&layer, &dsc, &at);
}

inline void image(const uint8_t* data, size_t size) {
    static graphics_test::MemoryDrive* drive = [] {
        lv_init();
        auto* d = new graphics_test::MemoryDrive;
        d->install();
        return d;
    }();
    const char* path = "/f.image";
    drive->files[path].assign(data, data + size);
    lv_image_header_t header;
    if (lv_image_decoder_get_info(path, &header) != LV_RESULT_OK) {
        return;
    }
    for (int mode = 0; mode < 3; mode++) {
        lv_image_decoder_args_t args{};
        args.use_indexed = mode == 0;
        args.no_cache = mode == 2;
        lv_image_decoder_dsc_t dsc;
        if (lv_image_decoder_open(&dsc, path, &args) != LV_RESULT_OK) {
            continue;
        }
        if (dsc.decoded == nullptr && dsc.header.w > 0 && dsc.header.h > 0) {
            lv_area_t full{0, 0, static_cast<int32_t>(dsc.header.w) - 1,
                           static_cast<int32_t>(dsc.header.h) - 1};
            lv_area_t line{0, LV_COORD_MIN, 0, LV_COORD_MIN};
            for (int n = 0; n < 64 && lv_image_decoder_get_area(&dsc, &full, &line) == LV_RESULT_OK;
                 n++) {
            }
        }
        lv_image_decoder_close(&dsc);
    }
    draw_into(LV_COLOR_FORMAT_L8, path);
    draw_into(LV_COLOR_FORMAT_RGB888, path);
}

} // namespace graphics_fuzz

#ifdef GRAPHICS_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    graphics_fuzz::image(data, size);
    return 0;
}
#endif
