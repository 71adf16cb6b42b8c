// Label extensions: the scroll's duration from a speed, the maximum height from a line count.
#include "lib/lvgl_addons/lv_label_ext.h"

#include "core/check.h"

extern "C" {

void lv_label_ext_set_anim_speed(lv_obj_t* label, uint32_t px_per_min) {
    LV_ASSERT_NULL(label);
    mavo_check(px_per_min != 0);
    // One round: the text and the three spaces after it.
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    uint64_t distance =
        uint64_t(lv_obj_get_self_width(label)) +
        LV_LABEL_WAIT_CHAR_COUNT * uint64_t(lv_font_get_glyph_width(font, ' ', ' '));
    auto duration = uint32_t(60000 * distance / px_per_min);
    if (duration != lv_obj_get_style_anim_duration(label, LV_PART_MAIN)) {
        lv_obj_set_style_anim_duration(label, duration, LV_PART_MAIN); // default state
        lv_obj_send_event(label, LV_EVENT_STYLE_CHANGED, nullptr);
    }
}

void lv_label_ext_set_max_lines(lv_obj_t* label, uint32_t max_lines) {
    LV_ASSERT_NULL(label);
    mavo_check(max_lines != 0);
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    int32_t lines = int32_t(max_lines);
    int32_t height = lines * lv_font_get_line_height(font) +
                     (lines - 1) * lv_obj_get_style_text_line_space(label, LV_PART_MAIN);
    lv_obj_set_style_max_height(label, height, LV_PART_MAIN);
}

} // extern "C"
