// Bars: a track (the main part) and an indicator from the left for the value's share.
#include "internal.h"

namespace {

// The cast holds as long as lv_bar_t begins with its lv_obj_t.
lv_bar_t* as_bar(lv_obj_t* obj) {
    return reinterpret_cast<lv_bar_t*>(obj);
}

// Serves as the animation's exec callback and for direct updates. shown is what gets drawn, while
// value is the target. Together with the object, this function is the key by which lv_anim_delete
// finds the bar's animation.
void show(void* var, int32_t v) {
    auto* obj = static_cast<lv_obj_t*>(var);
    as_bar(obj)->shown = v;
    lv_obj_invalidate(obj);
}

void bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_bar_t* b = as_bar(obj);
    b->min = 0;
    b->max = 100;
    b->value = 0;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CHECKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

lv_draw_rect_dsc_t part_dsc(lv_obj_t* obj, lv_part_t part) {
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = lv_obj_get_style_bg_color(obj, part);
    dsc.bg_opa = lv_obj_get_style_bg_opa(obj, part);
    dsc.radius = lv_obj_get_style_radius(obj, part);
    dsc.border_color = lv_obj_get_style_border_color(obj, part);
    dsc.border_opa = lv_obj_get_style_border_opa(obj, part);
    dsc.border_width = lv_obj_get_style_border_width(obj, part);
    return dsc;
}

void bar_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK ||
        lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) {
        return;
    }
    lv_obj_t* obj = lv_event_get_current_target(e);
    lv_bar_t* b = as_bar(obj);
    // The indicator fills the content area (inside the track's padding) in proportion.
    lv_area_t area{obj->coords.x1 + lv_obj_get_style_pad_left(obj, LV_PART_MAIN),
                   obj->coords.y1 + lv_obj_get_style_pad_top(obj, LV_PART_MAIN),
                   obj->coords.x2 - lv_obj_get_style_pad_right(obj, LV_PART_MAIN),
                   obj->coords.y2 - lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN)};
    int64_t span = int64_t{b->max} - b->min;
    int64_t width = lv_area_get_width(&area);
    // With a content width of 200, a range of 0 to 100 and shown at 25, filled is 50. An empty
    // range (min equal to max) fills nothing instead of dividing by zero.
    int64_t filled = span > 0 ? width * (int64_t{b->shown} - b->min) / span : 0;
    if (filled <= 0) {
        return;
    }
    // Both edges are inclusive, hence the -1: 50 pixels from x1 end at x1 + 49.
    area.x2 = area.x1 + static_cast<int32_t>(filled) - 1;
    lv_draw_rect_dsc_t dsc = part_dsc(obj, LV_PART_INDICATOR);
    lv_draw_rect(lv_event_get_layer(e), &dsc, &area);
}

} // namespace

extern "C" {

const lv_obj_class_t lv_bar_class = {
    &lv_obj_class, bar_constructor, nullptr, bar_event, nullptr, "bar", 200, 10, sizeof(lv_bar_t)};

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim) {
    lv_bar_t* b = as_bar(obj);
    value = value < b->min ? b->min : value > b->max ? b->max : value;
    // Compares with the target, not with shown, so repeating a value lets an animation on its way
    // to it carry on.
    if (value == b->value) {
        return;
    }
    b->value = value;
    uint32_t duration = lv_obj_get_style_anim_duration(obj, LV_PART_MAIN);
    if (anim == LV_ANIM_OFF || duration == 0) {
        // A running animation would overwrite shown at its next step.
        lv_anim_delete(obj, show);
        show(obj, value);
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, show);
    // Starting from shown makes a change in mid-animation continue from the drawn position.
    // lv_anim_start removes the earlier animation, as object and callback are the same.
    lv_anim_set_values(&a, b->shown, value);
    lv_anim_set_duration(&a, duration);
    lv_anim_start(&a);
}

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    lv_bar_t* b = as_bar(obj);
    if (min > max) {
        return;
    }
    b->min = min;
    b->max = max;
    b->value = b->value < min ? min : b->value > max ? max : b->value;
    // The old animation may be heading for a value outside the new range, so it is dropped and the
    // bar jumps to the clamped value.
    lv_anim_delete(obj, show);
    show(obj, b->value);
}

// Gives the target at once, even while the drawn indicator is still moving.
int32_t lv_bar_get_value(const lv_obj_t* obj) {
    return reinterpret_cast<const lv_bar_t*>(obj)->value;
}

int32_t lv_bar_get_min_value(const lv_obj_t* obj) {
    return reinterpret_cast<const lv_bar_t*>(obj)->min;
}

int32_t lv_bar_get_max_value(const lv_obj_t* obj) {
    return reinterpret_cast<const lv_bar_t*>(obj)->max;
}

} // extern "C"
