// Scrolling: how far an object's content is moved, moving it (at once or animated, with the
// scroll events), keeping it in bounds, bringing a child into view and snapping.
#include "internal.h"

namespace {

// Keeps each object's scroll offset in step with the stored coordinates of its children. Requests
// pass through lv_obj_scroll_by, which drops the directions the object does not allow, then
// through scroll_axis, which animates or jumps, and end in scroll_raw, the one place here that
// changes the offset. A delta is how far the content moves on screen, so a positive one lowers the
// offset. Only lv_obj_scroll_by_bounded limits the target to the content; the other calls scroll
// as far as they are told.
constexpr int32_t kCoordMin = -(1 << 29);
constexpr uint32_t kAnimMinMs = 200;
constexpr uint32_t kAnimMaxMs = 400;

int32_t pad(const lv_obj_t* obj, lv_style_prop_t p) {
    return lv_obj_get_style_prop(obj, LV_PART_MAIN, p).num;
}

// Decides which children count when the content's extent is measured or a snap target is sought.
// scroll_raw still moves hidden children, so their place is right when they are shown again.
bool scrolls_with(const lv_obj_t* child) {
    return (child->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) == 0;
}

// Coordinates are stored per object and not relative to the parent, so the whole subtree has to
// move. The floating flag is not tested down here: a floating grandchild moves along with its own
// parent.
void move_tree(lv_obj_t* obj, int32_t dx, int32_t dy) {
    obj->coords.x1 += dx;
    obj->coords.x2 += dx;
    obj->coords.y1 += dy;
    obj->coords.y2 += dy;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        move_tree(obj->children[i], dx, dy);
    }
}

// Moves the content: the children (not the floating ones) and all below them, where a layout
// pass would put them now, without one.
void scroll_raw(lv_obj_t* obj, int32_t dx, int32_t dy) {
    if (dx == 0 && dy == 0) {
        return;
    }
    // The offset runs against the movement: with an offset of 30, content moved right by 10 leaves
    // an offset of 20.
    obj->scroll.x -= dx;
    obj->scroll.y -= dy;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        if ((obj->children[i]->flags & LV_OBJ_FLAG_FLOATING) == 0) {
            move_tree(obj->children[i], dx, dy);
        }
    }
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
}

void scroll_x_anim(void* var, int32_t v) {
    auto* obj = static_cast<lv_obj_t*>(var);
    // The animated value is an absolute offset, turned into a delta from wherever the content is
    // now. At an offset of 30, a value of 50 moves the content by -20; a repeated value gives 0,
    // which scroll_raw ignores without an event.
    scroll_raw(obj, obj->scroll.x - v, 0);
}

void scroll_y_anim(void* var, int32_t v) {
    auto* obj = static_cast<lv_obj_t*>(var);
    scroll_raw(obj, 0, obj->scroll.y - v);
}

void scroll_anim_done(lv_anim_t* a) {
    auto* obj = static_cast<lv_obj_t*>(a->var);
    // The callback tells which axis has finished. A scroll on both axes runs as two animations,
    // and only the last one to finish reports the end.
    lv_anim_exec_xcb_t other = a->exec_cb == scroll_x_anim ? scroll_y_anim : scroll_x_anim;
    if (lv_anim_get(obj, other) == nullptr) { // the other axis, still running, ends it
        lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
    }
}

void scroll_axis(lv_obj_t* obj, bool horizontal, int32_t delta, lv_anim_enable_t anim) {
    lv_anim_exec_xcb_t cb = horizontal ? scroll_x_anim : scroll_y_anim;
    int32_t from = horizontal ? obj->scroll.x : obj->scroll.y;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, cb);
    lv_anim_set_values(&a, from, from - delta);
    lv_display_t* d = graphics::display_of(obj);
    // The horizontal resolution sets the speed for both axes, so wider displays scroll faster; 100
    // stands in when the object has no display.
    uint32_t speed = d != nullptr ? static_cast<uint32_t>(d->hor_res) : 100;
    uint32_t t = lv_anim_speed_to_time(speed, 0, delta);
    // Keeps short scrolls visible and long ones brief: a computed 150 ms becomes 200, 300 stays,
    // and 700 becomes 400.
    lv_anim_set_duration(&a, t < kAnimMinMs ? kAnimMinMs : t > kAnimMaxMs ? kAnimMaxMs : t);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    lv_anim_set_completed_cb(&a, scroll_anim_done);
    lv_anim_set_early_apply(&a, false);
    // The handlers of the scroll's start may change the animation (a duration of 0 jumps).
    lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, anim == LV_ANIM_ON ? &a : nullptr);
    // The duration is read again after the event, since a handler may have changed it. On this
    // path the end event comes from scroll_anim_done.
    if (anim == LV_ANIM_ON && a.duration > 0) {
        lv_anim_start(&a);
        return;
    }
    // A running animation of this axis has to go first: its steps are absolute offsets, so its
    // next one would undo the jump. The other axis keeps running.
    lv_anim_delete(obj, cb);
    scroll_raw(obj, horizontal ? delta : 0, horizontal ? 0 : delta);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
}

// The part of a scroll that the object's scroll directions allow: a positive delta brings the
// content at the left or top into view, a negative one the content at the right or bottom.
int32_t allowed_delta(const lv_obj_t* obj, bool horizontal, int32_t delta) {
    unsigned towards_start = horizontal ? LV_DIR_LEFT : LV_DIR_TOP;
    unsigned towards_end = horizontal ? LV_DIR_RIGHT : LV_DIR_BOTTOM;
    // A delta of 0 picks the end direction, which does no harm because the result is 0 either way.
    // With only LV_DIR_TOP allowed, a vertical delta of 20 passes and -20 becomes 0.
    unsigned needed = delta > 0 ? towards_start : towards_end;
    return (obj->scroll_dir & needed) != 0 ? delta : 0;
}

// Where a child's snap point lies against the object's: the distance to scroll by.
int32_t snap_delta(const lv_obj_t* obj, const lv_area_t* child, bool horizontal,
                   lv_scroll_snap_t snap) {
    lv_area_t ca = graphics::content_area_of(obj);
    int32_t p1 = horizontal ? ca.x1 : ca.y1;
    int32_t p2 = horizontal ? ca.x2 : ca.y2;
    int32_t c1 = horizontal ? child->x1 : child->y1;
    int32_t c2 = horizontal ? child->x2 : child->y2;
    switch (snap) {
    case LV_SCROLL_SNAP_START:
        // A content area starting at 10 and a child starting at 50 give -40: the content moves
        // back by 40 and the offset grows by 40.
        return p1 - c1;
    case LV_SCROLL_SNAP_END:
        return p2 - c2;
    case LV_SCROLL_SNAP_CENTER:
        // Both ends are inclusive, hence the + 1. A content area of 0 to 99 and a child at 10 to
        // 29 have their centres at 50 and 20, so the delta is 30.
        return p1 + (p2 - p1 + 1) / 2 - (c1 + (c2 - c1 + 1) / 2);
    default: // only as far as needed to show it
        // For a content area of 0 to 99, a child at 90 to 119 gives -20. The start is tested
        // first, so a child that sticks out on both sides is aligned by its start.
        return c1 < p1 ? p1 - c1 : c2 > p2 ? p2 - c2 : 0;
    }
}

} // namespace

extern "C" {

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    obj->scrollbar_mode = static_cast<uint8_t>(mode);
    lv_obj_invalidate(obj);
}

lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) {
    return static_cast<lv_scrollbar_mode_t>(obj->scrollbar_mode);
}

// The mask is checked when a scroll is requested, not at each step, so an animation already
// running carries on after a change.
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir) {
    obj->scroll_dir = static_cast<uint8_t>(dir);
}

// Only stores the choice; nothing moves until lv_obj_update_snap runs or a child is scrolled into
// view.
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align) {
    obj->scroll_snap_x = static_cast<uint8_t>(align);
}

void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) {
    obj->scroll_snap_y = static_cast<uint8_t>(align);
}

lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj) {
    return static_cast<lv_scroll_snap_t>(obj->scroll_snap_x);
}

lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj) {
    return static_cast<lv_scroll_snap_t>(obj->scroll_snap_y);
}

int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) {
    return obj->scroll.x;
}

int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) {
    return obj->scroll.y;
}

int32_t lv_obj_get_scroll_top(const lv_obj_t* obj) {
    return obj->scroll.y;
}

int32_t lv_obj_get_scroll_left(const lv_obj_t* obj) {
    return obj->scroll.x;
}

// Returns how much content is still hidden below, the larger of what the children and the widget's
// own content need. It is negative when the content ends above the lower edge.
int32_t lv_obj_get_scroll_bottom(const lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    int32_t child_end = kCoordMin;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if (scrolls_with(c)) {
            int32_t end = c->coords.y2 + pad(c, LV_STYLE_MARGIN_BOTTOM);
            child_end = end > child_end ? end : child_end;
        }
    }
    // Without a child that counts, the marker stays, so the widget's own size decides the result.
    // The children's coordinates already include the scrolling, so no offset is added here.
    int32_t below = child_end == kCoordMin
                        ? kCoordMin
                        : child_end - (obj->coords.y2 - pad(obj, LV_STYLE_PAD_BOTTOM));
    lv_point_t self{0, 0};
    lv_obj_send_event(const_cast<lv_obj_t*>(obj), LV_EVENT_GET_SELF_SIZE, &self);
    // The widget's own size knows nothing of scrolling, so the offset is included: 300 high in a
    // content height of 100 at an offset of 50 leaves 150 below.
    int32_t self_below = self.y - (lv_obj_get_content_height(obj) + obj->scroll.y);
    int32_t result = below > self_below ? below : self_below;
    return result;
}

// The horizontal twin of lv_obj_get_scroll_bottom, with right margins, right padding and widths; a
// change to one belongs in the other.
int32_t lv_obj_get_scroll_right(const lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    int32_t child_end = kCoordMin;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if (scrolls_with(c)) {
            int32_t end = c->coords.x2 + pad(c, LV_STYLE_MARGIN_RIGHT);
            child_end = end > child_end ? end : child_end;
        }
    }
    int32_t beyond = child_end == kCoordMin
                         ? kCoordMin
                         : child_end - (obj->coords.x2 - pad(obj, LV_STYLE_PAD_RIGHT));
    lv_point_t self{0, 0};
    lv_obj_send_event(const_cast<lv_obj_t*>(obj), LV_EVENT_GET_SELF_SIZE, &self);
    int32_t self_beyond = self.x - (lv_obj_get_content_width(obj) + obj->scroll.x);
    return beyond > self_beyond ? beyond : self_beyond;
}

// Each axis runs as its own scroll with its own begin event, and an axis whose delta is 0 sends
// none. Nothing here keeps the target within the content.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim) {
    dx = allowed_delta(obj, true, dx);
    dy = allowed_delta(obj, false, dy);
    if (dx != 0) {
        scroll_axis(obj, true, dx, anim);
    }
    if (dy != 0) {
        scroll_axis(obj, false, dy, anim);
    }
}

void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim) {
    // The scroll position stays between the content's start and its end.
    auto bound = [](int32_t now, int32_t delta, int32_t beyond) {
        // At an offset of 30 with 20 still hidden, the maximum is 50: a delta of -50 aims at 80
        // and is cut to -20, and a delta of 50 aims at -20 and is cut to 30. If nothing is hidden
        // beyond, the present offset is the maximum.
        int32_t max = now + (beyond > 0 ? beyond : 0);
        int32_t target = now - delta;
        target = target > max ? max : target;
        target = target < 0 ? 0 : target;
        return now - target;
    };
    int32_t bx = dx != 0 ? bound(obj->scroll.x, dx, lv_obj_get_scroll_right(obj)) : 0;
    int32_t by = dy != 0 ? bound(obj->scroll.y, dy, lv_obj_get_scroll_bottom(obj)) : 0;
    lv_obj_scroll_by(obj, bx, by, anim);
}

void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim) {
    lv_obj_scroll_to_x(obj, x, anim);
    lv_obj_scroll_to_y(obj, y, anim);
}

// Takes an absolute offset: going from 30 to 100 is a delta of -70, still subject to the allowed
// directions.
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim) {
    lv_obj_scroll_by(obj, obj->scroll.x - x, 0, anim);
}

void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim) {
    lv_obj_scroll_by(obj, 0, obj->scroll.y - y, anim);
}

// Scrolls the direct parent only. The parent's snap settings choose the alignment, and without
// snapping it moves just far enough. The layout is updated first because the result is computed
// from coordinates.
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim) {
    lv_obj_t* parent = obj->parent;
    if (parent == nullptr) {
        return;
    }
    lv_obj_update_layout(obj);
    lv_area_t area = obj->coords;
    area.x1 -= pad(obj, LV_STYLE_MARGIN_LEFT);
    area.x2 += pad(obj, LV_STYLE_MARGIN_RIGHT);
    area.y1 -= pad(obj, LV_STYLE_MARGIN_TOP);
    area.y2 += pad(obj, LV_STYLE_MARGIN_BOTTOM);
    int32_t dx = snap_delta(parent, &area, true, lv_obj_get_scroll_snap_x(parent));
    int32_t dy = snap_delta(parent, &area, false, lv_obj_get_scroll_snap_y(parent));
    lv_obj_scroll_by(parent, dx, dy, anim);
}

// Each round brings one ancestor, as a whole, into its own parent's view. Scrolling an inner
// parent does not move that parent itself, so the next round can measure it even while the inner
// animation runs. The walk ends at the object without a parent.
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim) {
    for (lv_obj_t* o = obj; o != nullptr && o->parent != nullptr; o = o->parent) {
        lv_obj_scroll_to_view(o, anim);
    }
}

// Sees animated scrolls only; an immediate one is over before its call returns.
bool lv_obj_is_scrolling(const lv_obj_t* obj) {
    return lv_anim_get(const_cast<lv_obj_t*>(obj), scroll_x_anim) != nullptr ||
           lv_anim_get(const_cast<lv_obj_t*>(obj), scroll_y_anim) != nullptr;
}

void lv_obj_update_snap(lv_obj_t* obj, lv_anim_enable_t anim) {
    lv_obj_update_layout(obj);
    // Finds the smallest move that puts a snappable child on its snap point; deltas of 40 and -15
    // give -15. Without snapping or a suitable child it returns 0, and that axis stays still.
    auto nearest = [obj](bool horizontal, lv_scroll_snap_t snap) {
        int32_t best = 0;
        bool found = false;
        for (uint32_t i = 0; i < obj->child_cnt && snap != LV_SCROLL_SNAP_NONE; i++) {
            const lv_obj_t* c = obj->children[i];
            if (!scrolls_with(c) || (c->flags & LV_OBJ_FLAG_SNAPPABLE) == 0) {
                continue;
            }
            // The bare coordinates are used here, without the margins that lv_obj_scroll_to_view
            // adds.
            int32_t d = snap_delta(obj, &c->coords, horizontal, snap);
            // The flag is needed because the initial 0 would beat every real distance. On a tie
            // the earlier child stays.
            if (!found || (d < 0 ? -d : d) < (best < 0 ? -best : best)) {
                best = d;
                found = true;
            }
        }
        return best;
    };
    lv_obj_scroll_by(obj, nearest(true, lv_obj_get_scroll_snap_x(obj)),
                     nearest(false, lv_obj_get_scroll_snap_y(obj)), anim);
}

} // extern "C"
