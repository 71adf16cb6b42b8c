// Positions and sizes: styles to coordinates, alignment, content sizes, invalidation.
#include "internal.h"

namespace {

struct Size {
    int32_t w, h;
};

int32_t resolve(int32_t v, int32_t parent_content) {
    return lv_coord_is_pct(v) ? parent_content * lv_coord_get_pct(v) / 100 : v;
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) {
    v = v > hi ? hi : v;
    return v < lo ? lo : v;
}

bool in_layout(const lv_obj_t* child) {
    return (child->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) == 0;
}

int32_t style(const lv_obj_t* obj, lv_style_prop_t p) {
    return lv_obj_get_style_prop(obj, LV_PART_MAIN, p).num;
}

Size size_of(const lv_obj_t* obj, int32_t pcw, int32_t pch);

// The size of the content: the object's own (a label's text) and its children's extent.
Size content_size(const lv_obj_t* obj) {
    lv_point_t self{0, 0};
    lv_obj_send_event(const_cast<lv_obj_t*>(obj), LV_EVENT_GET_SELF_SIZE, &self);
    Size s{self.x, self.y};
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if (!in_layout(c)) {
            continue;
        }
        Size cs = size_of(c, 0, 0);
        int32_t right = resolve(style(c, LV_STYLE_X), 0) + cs.w + style(c, LV_STYLE_MARGIN_RIGHT);
        int32_t bottom = resolve(style(c, LV_STYLE_Y), 0) + cs.h + style(c, LV_STYLE_MARGIN_BOTTOM);
        s.w = right > s.w ? right : s.w;
        s.h = bottom > s.h ? bottom : s.h;
    }
    return s;
}

int32_t default_size(const lv_obj_t* obj, bool width) {
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
        int32_t d = width ? c->width_def : c->height_def;
        if (d != 0) {
            return d;
        }
    }
    return LV_SIZE_CONTENT;
}

int32_t style_size(const lv_obj_t* obj, lv_style_prop_t p, bool width) {
    // An object without a size of its own takes its class's default.
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        lv_style_value_t v;
        if ((obj->styles[i].selector & LV_PART_ANY) == LV_PART_MAIN &&
            lv_style_get_prop(obj->styles[i].style, p, &v)) {
            return style(obj, p);
        }
    }
    return default_size(obj, width);
}

Size size_of(const lv_obj_t* obj, int32_t pcw, int32_t pch) {
    int32_t w = style_size(obj, LV_STYLE_WIDTH, true);
    int32_t h = style_size(obj, LV_STYLE_HEIGHT, false);
    Size content{0, 0};
    if (w == LV_SIZE_CONTENT || h == LV_SIZE_CONTENT) {
        content = content_size(obj);
    }
    w = w == LV_SIZE_CONTENT
            ? content.w + style(obj, LV_STYLE_PAD_LEFT) + style(obj, LV_STYLE_PAD_RIGHT)
            : resolve(w, pcw);
    h = h == LV_SIZE_CONTENT
            ? content.h + style(obj, LV_STYLE_PAD_TOP) + style(obj, LV_STYLE_PAD_BOTTOM)
            : resolve(h, pch);
    w = clamp(w, resolve(style(obj, LV_STYLE_MIN_WIDTH), pcw),
              resolve(style(obj, LV_STYLE_MAX_WIDTH), pcw));
    h = clamp(h, resolve(style(obj, LV_STYLE_MIN_HEIGHT), pch),
              resolve(style(obj, LV_STYLE_MAX_HEIGHT), pch));
    return Size{w, h};
}

lv_area_t content_area(const lv_obj_t* obj) {
    return lv_area_t{obj->coords.x1 + style(obj, LV_STYLE_PAD_LEFT),
                     obj->coords.y1 + style(obj, LV_STYLE_PAD_TOP),
                     obj->coords.x2 - style(obj, LV_STYLE_PAD_RIGHT),
                     obj->coords.y2 - style(obj, LV_STYLE_PAD_BOTTOM)};
}

void place(lv_obj_t* obj) {
    lv_area_t pc = content_area(obj->parent);
    int32_t pcw = lv_area_get_width(&pc);
    int32_t pch = lv_area_get_height(&pc);
    Size s = size_of(obj, pcw, pch);
    int32_t x = resolve(style(obj, LV_STYLE_X), pcw);
    int32_t y = resolve(style(obj, LV_STYLE_Y), pch);
    switch (static_cast<lv_align_t>(style(obj, LV_STYLE_ALIGN))) {
    case LV_ALIGN_TOP_MID:
        x += (pcw - s.w) / 2;
        break;
    case LV_ALIGN_TOP_RIGHT:
        x += pcw - s.w;
        break;
    case LV_ALIGN_BOTTOM_LEFT:
        y += pch - s.h;
        break;
    case LV_ALIGN_BOTTOM_MID:
        x += (pcw - s.w) / 2;
        y += pch - s.h;
        break;
    case LV_ALIGN_BOTTOM_RIGHT:
        x += pcw - s.w;
        y += pch - s.h;
        break;
    case LV_ALIGN_LEFT_MID:
        y += (pch - s.h) / 2;
        break;
    case LV_ALIGN_RIGHT_MID:
        x += pcw - s.w;
        y += (pch - s.h) / 2;
        break;
    case LV_ALIGN_CENTER:
        x += (pcw - s.w) / 2;
        y += (pch - s.h) / 2;
        break;
    default:
        x += style(obj, LV_STYLE_MARGIN_LEFT);
        y += style(obj, LV_STYLE_MARGIN_TOP);
        break;
    }
    lv_area_t next{pc.x1 + x, pc.y1 + y, pc.x1 + x + s.w - 1, pc.y1 + y + s.h - 1};
    lv_area_t old = obj->coords;
    if (old.x1 != next.x1 || old.y1 != next.y1 || old.x2 != next.x2 || old.y2 != next.y2) {
        lv_obj_invalidate(obj);
        obj->coords = next;
        lv_obj_invalidate(obj);
        if (lv_area_get_width(&old) != s.w || lv_area_get_height(&old) != s.h) {
            lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, &old);
        }
    }
}

} // namespace

namespace graphics {

void layout_tree(lv_obj_t* obj) {
    if (obj->parent != nullptr) {
        place(obj);
    }
    obj->layout_inv = false;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        layout_tree(obj->children[i]);
    }
}

} // namespace graphics

extern "C" {

void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) {
    obj->layout_inv = true;
    lv_display_t* d = graphics::display_of(obj);
    if (d != nullptr) {
        d->layout_dirty = true;
    }
}

void lv_obj_update_layout(const lv_obj_t* obj) {
    lv_display_t* d = graphics::display_of(obj);
    if (d == nullptr || !d->layout_dirty) {
        return;
    }
    d->layout_dirty = false;
    for (uint32_t i = 0; i < d->screen_cnt; i++) {
        graphics::layout_tree(d->screens[i]);
    }
}

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}

void lv_obj_set_x(lv_obj_t* obj, int32_t x) {
    lv_obj_set_style_x(obj, x, LV_PART_MAIN);
}

void lv_obj_set_y(lv_obj_t* obj, int32_t y) {
    lv_obj_set_style_y(obj, y, LV_PART_MAIN);
}

void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}

void lv_obj_set_width(lv_obj_t* obj, int32_t w) {
    lv_obj_set_style_width(obj, w, LV_PART_MAIN);
}

void lv_obj_set_height(lv_obj_t* obj, int32_t h) {
    lv_obj_set_style_height(obj, h, LV_PART_MAIN);
}

void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) {
    lv_obj_set_style_align(obj, align, LV_PART_MAIN);
}

void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_align(obj, align);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}

void lv_obj_center(lv_obj_t* obj) {
    lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0);
}

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) {
    lv_obj_update_layout(obj);
    *coords = obj->coords;
}

int32_t lv_obj_get_x(const lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    return obj->parent != nullptr ? obj->coords.x1 - obj->parent->coords.x1 : obj->coords.x1;
}

int32_t lv_obj_get_y(const lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    return obj->parent != nullptr ? obj->coords.y1 - obj->parent->coords.y1 : obj->coords.y1;
}

int32_t lv_obj_get_width(const lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    return lv_area_get_width(&obj->coords);
}

int32_t lv_obj_get_height(const lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    return lv_area_get_height(&obj->coords);
}

int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    lv_area_t a = content_area(obj);
    return lv_area_get_width(&a);
}

int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    lv_area_t a = content_area(obj);
    return lv_area_get_height(&a);
}

void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area) {
    lv_display_t* d = graphics::display_of(obj);
    if (d == nullptr) {
        return;
    }
    lv_area_t clipped = *area;
    for (const lv_obj_t* o = obj; o != nullptr; o = o->parent) {
        if ((o->flags & LV_OBJ_FLAG_HIDDEN) != 0) {
            return; // not drawn
        }
        if (o != obj && (o->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) == 0 &&
            !lv_area_intersect(&clipped, &clipped, &o->coords)) {
            return;
        }
    }
    lv_display_invalidate_area(d, &clipped);
}

void lv_obj_invalidate(const lv_obj_t* obj) {
    lv_obj_invalidate_area(obj, &obj->coords);
}

} // extern "C"
