// PNG pictures as ".image" files: the graphics library's binary image format (a 12-byte header:
// magic 0x19, colour format, flags, width, height, stride; the palette of indexed formats; the
// rows, tight, most significant bits first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lvgl.h"
#include "png.h"

namespace image_convert {

// The colour format of a name ("L8", "I4", "ARGB8888", ...); UNKNOWN when there is none.
lv_color_format_t format_from_name(const std::string& name);
// The names the converter writes, separated by ", ".
std::string format_names();

// Encodes a picture in a colour format. Grey formats take the luminance, alpha formats the
// picture's alpha (its grey value when it has none); indexed formats keep the exact colours,
// and a picture with more colours than the palette holds is refused. False with a reason in
// words in error.
bool encode(const frame_dump::Picture& picture, lv_color_format_t cf, std::vector<uint8_t>* out,
            std::string* error);

} // namespace image_convert
