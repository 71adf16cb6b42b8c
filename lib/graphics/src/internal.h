// What the library's sources share: the display and timer structures, the object tree walk.
#pragma once

#include "lvgl.h"

struct lv_timer_t {
    lv_timer_cb_t cb;
    void* user_data;
    uint32_t period;
    uint32_t last_run;
    int32_t repeat_count;
    bool paused;
    lv_timer_t* next;
};

struct lv_obj_style_link_t {
    const lv_style_t* style;
    lv_style_selector_t selector;
    bool local; // owned by the object
};

struct lv_obj_event_link_t {
    lv_event_cb_t cb;
    lv_event_code_t filter;
    void* user_data;
};

enum { LV_GRAPHICS_MAX_DIRTY = 16 };

struct lv_display_t {
    int32_t hor_res, ver_res;
    lv_color_format_t color_format;
    uint8_t* buf;
    uint32_t buf_size;
    lv_display_flush_cb_t flush_cb;
    lv_display_flush_wait_cb_t flush_wait_cb;
    bool flushing;
    bool flushing_last;
    void* user_data;
    lv_theme_t* theme;
    lv_obj_t* screen_active;
    lv_obj_t* bottom_layer;
    lv_obj_t* top_layer;
    lv_obj_t* sys_layer;
    lv_obj_t** screens;
    uint32_t screen_cnt;
    lv_area_t dirty[LV_GRAPHICS_MAX_DIRTY];
    uint32_t dirty_cnt;
    bool layout_dirty;
    lv_timer_t* refr_timer;
    lv_obj_event_link_t* events;
    uint32_t event_cnt;
    lv_display_t* next;
};

namespace graphics {

// The object's display (through its screen).
lv_display_t* display_of(const lv_obj_t* obj);
// Sends an event to a display's own callbacks.
void display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
// Renders one object and its children into the layer (clip area already set).
void render_obj(lv_layer_t* layer, lv_obj_t* obj);
// Recomputes the coordinates of an object tree, invalidating what moved.
void layout_tree(lv_obj_t* obj);
bool is_flex(const lv_obj_t* obj);
// The object's area inside its padding.
lv_area_t content_area_of(const lv_obj_t* obj);
// The area the object draws on: its coordinates and its outline around them.
lv_area_t draw_area_of(const lv_obj_t* obj);
// While an object's own size is asked (LV_EVENT_GET_SELF_SIZE): the width its content has,
// 0 when it may grow as wide as it wants (a label wraps its text to this width).
extern int32_t self_width_limit;
void timers_deinit();
// The software renderer's thread "swdraw" (when the OS hooks give threads).
void draw_thread_start();
void draw_thread_stop();
bool draw_thread_running();
// The animations' timer.
void anim_init();
void anim_deinit();
void fs_deinit();
// The displays' list, for lv_deinit.
void displays_deinit();
// Text: one UTF-8 letter at *i (moving past it), and the byte length of the line that starts
// at text when lines wrap at max_width (0: only at line ends), with its width.
uint32_t next_letter(const char* s, uint32_t* i);
uint32_t text_line_length(const char* text, const lv_font_t* font, int32_t letter_space,
                          int32_t max_width, int32_t* width_out);
// Blends one pixel of colour at coverage opa into a layer (clipped by the caller).
void blend_pixel(lv_layer_t* layer, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);

} // namespace graphics
