// Label extensions: a circular scroll's speed in pixels per minute, and a label's height
// limited to a number of lines. Callers hold the graphics library's lock.
#pragma once

#include <stdint.h>

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

void lv_label_ext_set_anim_speed(lv_obj_t* label, uint32_t px_per_min);
void lv_label_ext_set_max_lines(lv_obj_t* label, uint32_t max_lines);

#ifdef __cplusplus
}
#endif
