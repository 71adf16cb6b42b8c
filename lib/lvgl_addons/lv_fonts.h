// The device's three built-in fonts: 1-bit pixel fonts with capitals 5, 7 and 9 pixels high
// (line heights 9, 11, 13, base line 2), 237 letters each: ASCII, Latin-1 signs, Cyrillic,
// typographic punctuation, super- and subscript digits, arrows and a few mathematical signs.
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const lv_font_t lv_font_lumetta_regular_5;
extern const lv_font_t lv_font_lumetta_regular_7;
extern const lv_font_t lv_font_lumetta_regular_9;

#ifdef __cplusplus
}
#endif
