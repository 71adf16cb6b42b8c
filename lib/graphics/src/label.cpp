// Labels: a text drawn in the object's text style; its size follows the text unless set.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "internal.h"

namespace {

lv_label_t* as_label(lv_obj_t* obj) {
    return reinterpret_cast<lv_label_t*>(obj);
}

lv_text_flag_t text_flag(const lv_label_t* l) {
    bool scrolls =
        l->long_mode == LV_LABEL_LONG_SCROLL || l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
    return scrolls ? LV_TEXT_FLAG_EXPAND : LV_TEXT_FLAG_NONE;
}

void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_label_t* l = as_label(obj);
    l->long_mode = LV_LABEL_LONG_WRAP;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    lv_label_set_text(obj, "Text");
}

void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_label_t* l = as_label(obj);
    if (!l->static_text) {
        lv_free(l->text);
    }
    l->text = nullptr;
}

void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) {
        return;
    }
    lv_obj_t* obj = lv_event_get_current_target(e);
    lv_label_t* l = as_label(obj);
    lv_event_code_t code = lv_event_get_code(e);
    if (code == LV_EVENT_GET_SELF_SIZE) {
        auto* size = static_cast<lv_point_t*>(lv_event_get_param(e));
        lv_point_t text;
        // A label of fixed width wraps its text to that width; otherwise it grows.
        int32_t max_w = lv_obj_get_style_max_width(obj, LV_PART_MAIN);
        lv_text_get_size(&text, l->text, lv_obj_get_style_text_font(obj, LV_PART_MAIN),
                         lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN),
                         lv_obj_get_style_text_line_space(obj, LV_PART_MAIN), max_w, text_flag(l));
        size->x = text.x > size->x ? text.x : size->x;
        size->y = text.y > size->y ? text.y : size->y;
    } else if (code == LV_EVENT_DRAW_MAIN) {
        lv_draw_label_dsc_t dsc;
        lv_draw_label_dsc_init(&dsc);
        dsc.text = l->text;
        dsc.font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
        dsc.color = lv_obj_get_style_text_color(obj, LV_PART_MAIN);
        dsc.opa = lv_obj_get_style_text_opa(obj, LV_PART_MAIN);
        dsc.letter_space = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
        dsc.line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
        dsc.align = lv_obj_get_style_text_align(obj, LV_PART_MAIN);
        dsc.flag = text_flag(l);
        lv_area_t box{obj->coords.x1 + lv_obj_get_style_pad_left(obj, LV_PART_MAIN),
                      obj->coords.y1 + lv_obj_get_style_pad_top(obj, LV_PART_MAIN),
                      obj->coords.x2 - lv_obj_get_style_pad_right(obj, LV_PART_MAIN),
                      obj->coords.y2 - lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN)};
        box.x1 -= l->scroll_offset;
        lv_draw_label(lv_event_get_layer(e), &dsc, &box);
    }
}

void text_changed(lv_obj_t* obj) {
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_invalidate(obj);
}

} // namespace

extern "C" {

const lv_obj_class_t lv_label_class = {&lv_obj_class,   label_constructor, label_destructor,
                                       label_event,     nullptr,           "label",
                                       LV_SIZE_CONTENT, LV_SIZE_CONTENT,   sizeof(lv_label_t)};

lv_obj_t* lv_label_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_label_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_label_set_text(lv_obj_t* obj, const char* text) {
    lv_label_t* l = as_label(obj);
    if (text == nullptr) {
        text = l->text != nullptr ? l->text : "";
    }
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(lv_malloc(n));
    if (copy == nullptr) {
        return;
    }
    memcpy(copy, text, n); // text may be the label's own
    if (!l->static_text) {
        lv_free(l->text);
    }
    l->text = copy;
    l->static_text = false;
    text_changed(obj);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    char buf[128];
    va_list args;
    va_start(args, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    lv_label_set_text(obj, buf);
}

void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    lv_label_t* l = as_label(obj);
    if (!l->static_text) {
        lv_free(l->text);
    }
    l->text = const_cast<char*>(text != nullptr ? text : "");
    l->static_text = true;
    text_changed(obj);
}

const char* lv_label_get_text(const lv_obj_t* obj) {
    return reinterpret_cast<const lv_label_t*>(obj)->text;
}

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t mode) {
    as_label(obj)->long_mode = mode;
    text_changed(obj);
}

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return reinterpret_cast<const lv_label_t*>(obj)->long_mode;
}

} // extern "C"
