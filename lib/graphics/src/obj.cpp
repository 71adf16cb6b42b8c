// Objects: classes, the tree, events, flags and states, positions and sizes.
#include <string.h>

#include "internal.h"

namespace {

// A class with size 0 takes the size of its nearest base that declares one, so a subclass without
// fields of its own need not repeat it.
uint32_t instance_size(const lv_obj_class_t* c) {
    for (; c != nullptr; c = c->base_class) {
        if (c->instance_size != 0) {
            return c->instance_size;
        }
    }
    return sizeof(lv_obj_t);
}

// Recurses to the base first, so each constructor finds the part of its base classes already set
// up. lv_obj_delete runs the destructors the other way round.
void construct(const lv_obj_class_t* c, lv_obj_t* obj) {
    if (c == nullptr) {
        return;
    }
    construct(c->base_class, obj);
    if (c->constructor_cb != nullptr) {
        c->constructor_cb(c, obj);
    }
}

// The handler of the root class. It scrolls a focused object into view if its flag asks for that,
// and draws the background, border and outline; other codes pass through without effect.
void obj_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    (void)class_p;
    auto* obj = static_cast<lv_obj_t*>(e->current_target);
    if (e->code == LV_EVENT_FOCUSED && (obj->flags & LV_OBJ_FLAG_SCROLL_ON_FOCUS) != 0) {
        lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
        return;
    }
    if (e->code != LV_EVENT_DRAW_MAIN) {
        return;
    }
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_MAIN);
    dsc.bg_opa = lv_obj_get_style_bg_opa(obj, LV_PART_MAIN);
    dsc.radius = lv_obj_get_style_radius(obj, LV_PART_MAIN);
    dsc.border_color = lv_obj_get_style_border_color(obj, LV_PART_MAIN);
    dsc.border_opa = lv_obj_get_style_border_opa(obj, LV_PART_MAIN);
    dsc.border_width = lv_obj_get_style_border_width(obj, LV_PART_MAIN);
    dsc.outline_color = lv_obj_get_style_outline_color(obj, LV_PART_MAIN);
    dsc.outline_opa = lv_obj_get_style_outline_opa(obj, LV_PART_MAIN);
    dsc.outline_width = lv_obj_get_style_outline_width(obj, LV_PART_MAIN);
    dsc.outline_pad = lv_obj_get_style_outline_pad(obj, LV_PART_MAIN);
    const lv_grad_dsc_t* grad = lv_obj_get_style_bg_grad(obj, LV_PART_MAIN);
    lv_grad_dir_t dir = lv_obj_get_style_bg_grad_dir(obj, LV_PART_MAIN);
    // A gradient descriptor from the style wins. Otherwise a direction alone builds a gradient of
    // two stops, from the background colour to the gradient colour, both with the background
    // opacity.
    if (grad != nullptr) {
        dsc.bg_grad = *grad;
    } else if (dir != LV_GRAD_DIR_NONE) {
        dsc.bg_grad.dir = dir;
        dsc.bg_grad.stops_count = 2;
        dsc.bg_grad.stops[0] = {dsc.bg_color, dsc.bg_opa,
                                static_cast<uint8_t>(lv_obj_get_style_bg_main_stop(obj, 0))};
        dsc.bg_grad.stops[1] = {lv_obj_get_style_bg_grad_color(obj, LV_PART_MAIN), dsc.bg_opa,
                                static_cast<uint8_t>(lv_obj_get_style_bg_grad_stop(obj, 0))};
    }
    lv_draw_rect(lv_event_get_layer(e), &dsc, &obj->coords);
}

// Closes the gap and keeps the order of the siblings, which their indices depend on: removing
// index 1 of 4 moves two pointers down. The array keeps its size, and a child that is not found
// changes nothing.
void remove_child(lv_obj_t* parent, lv_obj_t* child) {
    for (uint32_t i = 0; i < parent->child_cnt; i++) {
        if (parent->children[i] == child) {
            memmove(&parent->children[i], &parent->children[i + 1],
                    (parent->child_cnt - i - 1) * sizeof(lv_obj_t*));
            parent->child_cnt--;
            return;
        }
    }
}

// Grows the array by one slot for each child. On failure the parent's array pointer and count stay
// as they were. Only the parent's side is linked; the caller sets child->parent.
bool add_child(lv_obj_t* parent, lv_obj_t* child) {
    auto* grown = static_cast<lv_obj_t**>(
        lv_realloc(parent->children, (parent->child_cnt + 1) * sizeof(lv_obj_t*)));
    if (grown == nullptr) {
        return false;
    }
    parent->children = grown;
    parent->children[parent->child_cnt++] = child;
    return true;
}

// Depth-first search that only compares obj and never reads through it, so the pointer may refer
// to an object that has already been freed.
bool tree_contains(const lv_obj_t* root, const lv_obj_t* obj) {
    if (root == nullptr) {
        return false;
    }
    if (root == obj) {
        return true;
    }
    for (uint32_t i = 0; i < root->child_cnt; i++) {
        if (tree_contains(root->children[i], obj)) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

// The class of plain objects. Its non-zero instance size ends the search in instance_size for
// classes derived from it.
const lv_obj_class_t lv_obj_class = {nullptr, nullptr, nullptr, obj_event,       nullptr,
                                     "obj",   100,     100,     sizeof(lv_obj_t)};

// First half of creation: allocates the object and links it into the tree, but runs no constructor
// and sends no event. lv_obj_class_init_obj must follow. Without a parent the object becomes a
// screen of the default display. Returns null if there is no display or memory runs out, with
// nothing left linked.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_display_t* disp =
        parent != nullptr ? graphics::display_of(parent) : lv_display_get_default();
    if (disp == nullptr) {
        LV_LOG_WARN("no display to create an object on");
        return nullptr;
    }
    // Zeroed memory matters: the null child and event arrays with counts of 0 are the valid empty
    // state that add_child and lv_obj_add_event_cb grow from.
    auto* obj = static_cast<lv_obj_t*>(lv_malloc_zeroed(instance_size(class_p)));
    if (obj == nullptr) {
        return nullptr;
    }
    obj->class_p = class_p;
    obj->valid = true;
    obj->flags = LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_CLICK_FOCUSABLE | LV_OBJ_FLAG_SCROLLABLE |
                 LV_OBJ_FLAG_SCROLL_ELASTIC | LV_OBJ_FLAG_SCROLL_MOMENTUM |
                 LV_OBJ_FLAG_SCROLL_ON_FOCUS | LV_OBJ_FLAG_SNAPPABLE;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    obj->scroll_dir = LV_DIR_ALL;
    if (parent == nullptr) {
        obj->disp = disp;
        auto* grown = static_cast<lv_obj_t**>(
            lv_realloc(disp->screens, (disp->screen_cnt + 1) * sizeof(lv_obj_t*)));
        if (grown == nullptr) {
            lv_free(obj);
            return nullptr;
        }
        disp->screens = grown;
        disp->screens[disp->screen_cnt++] = obj;
        // A screen covers the whole display. The edges are inclusive, so a width of 128 ends at
        // 127.
        lv_area_set(&obj->coords, 0, 0, disp->hor_res - 1, disp->ver_res - 1);
    } else {
        obj->parent = parent;
        if (!add_child(parent, obj)) {
            lv_free(obj);
            return nullptr;
        }
    }
    return obj;
}

// Second half of creation. Null is accepted so that the result of a failed lv_obj_class_create_obj
// can be passed straight on, as lv_obj_create does.
void lv_obj_class_init_obj(lv_obj_t* obj) {
    if (obj == nullptr) {
        return;
    }
    lv_obj_mark_layout_as_dirty(obj);
    // The theme comes before the constructors, so what they set is applied on top of it. The
    // create events follow both and therefore see a finished object.
    lv_theme_apply(obj);
    construct(obj->class_p, obj);
    lv_obj_send_event(obj, LV_EVENT_CREATE, nullptr);
    graphics::display_send_event(graphics::display_of(obj), LV_EVENT_CREATE, obj);
    if (obj->parent != nullptr) {
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
    }
    lv_obj_invalidate(obj);
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Deletes the whole subtree, children before their parent. The delete event and the destructors
// run while the object is still linked to its parent or display, so they can still reach both; its
// children are gone by then.
void lv_obj_delete(lv_obj_t* obj) {
    if (obj == nullptr || !obj->valid) {
        return;
    }
    lv_obj_invalidate(obj);
    // Each call unlinks the child through remove_child, which lowers child_cnt and ends the loop.
    // Going from the end means that no pointers have to be moved.
    while (obj->child_cnt > 0) {
        lv_obj_delete(obj->children[obj->child_cnt - 1]);
    }
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    lv_anim_delete(obj, nullptr); // its scrolls and the animations of its properties
    lv_group_remove_obj(obj);
    // From the most derived class down to the base, so a destructor can still rely on what its
    // base classes set up.
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
        if (c->destructor_cb != nullptr) {
            c->destructor_cb(c, obj);
        }
    }
    // Looked up before the object is unlinked and freed.
    lv_display_t* disp = graphics::display_of(obj);
    if (obj->parent != nullptr) {
        remove_child(obj->parent, obj);
        // The parent hears of the loss after the unlinking, so its child count is already the new
        // one. The parameter is null and does not identify the child.
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_DELETED, nullptr);
        lv_obj_mark_layout_as_dirty(obj->parent);
    } else if (disp != nullptr) {
        for (uint32_t i = 0; i < disp->screen_cnt; i++) {
            if (disp->screens[i] == obj) {
                // The last screen fills the gap, so the order of screens is not kept. With screens
                // A, B and C, removing A leaves C, B.
                disp->screens[i] = disp->screens[--disp->screen_cnt];
                break;
            }
        }
        // Keeps the display from holding a pointer to a freed screen. No other screen is made
        // active here.
        if (disp->screen_active == obj) {
            disp->screen_active = nullptr;
        }
    }
    lv_obj_remove_style_all(obj);
    lv_free(obj->events);
    lv_free(obj->children);
    obj->valid = false;
    lv_free(obj);
}

// Deletes the children but keeps the object, with its styles and callbacks.
void lv_obj_clean(lv_obj_t* obj) {
    while (obj->child_cnt > 0) {
        lv_obj_delete(obj->children[obj->child_cnt - 1]);
    }
}

// Searches the trees of every display for the pointer without reading through it, so it suits
// pointers that may be stale. Null gives false. The cost grows with the number of objects, and a
// new object at the same address also counts as valid.
bool lv_obj_is_valid(const lv_obj_t* obj) {
    for (lv_display_t* d = lv_display_get_next(nullptr); d != nullptr; d = lv_display_get_next(d)) {
        for (uint32_t i = 0; i < d->screen_cnt; i++) {
            if (tree_contains(d->screens[i], obj)) {
                return true;
            }
        }
    }
    return false;
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) {
    return obj->class_p;
}

// True for the object's class and for any of its bases; lv_obj_check_type accepts the exact class
// only.
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
        if (c == class_p) {
            return true;
        }
    }
    return false;
}

bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    return obj != nullptr && obj->class_p == class_p;
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) {
    return obj->parent;
}

lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    while (obj->parent != nullptr) {
        obj = obj->parent;
    }
    return const_cast<lv_obj_t*>(obj);
}

lv_display_t* lv_obj_get_display(const lv_obj_t* obj) {
    return graphics::display_of(obj);
}

lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t index) {
    int32_t n = static_cast<int32_t>(obj->child_cnt);
    // Negative indices count from the end: with 3 children, -1 is index 2 and -3 is index 0, while
    // -4 falls below 0 and gives null.
    int32_t i = index < 0 ? n + index : index;
    return i >= 0 && i < n ? obj->children[i] : nullptr;
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj) {
    return obj->child_cnt;
}

// Position among the siblings, or -1 for a screen, which has no parent.
int32_t lv_obj_get_index(const lv_obj_t* obj) {
    if (obj->parent == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < obj->parent->child_cnt; i++) {
        if (obj->parent->children[i] == obj) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Appends the object as the last child of the new parent. Screens cannot be moved this way, and a
// null or unchanged parent is ignored.
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent) {
    if (obj->parent == nullptr || parent == nullptr || obj->parent == parent) {
        return;
    }
    // The old area has to be redrawn, so it is marked while the object still belongs to its old
    // place.
    lv_obj_invalidate(obj);
    lv_obj_t* old = obj->parent;
    // Linked to the new parent first: if the array cannot grow, the object simply stays where it
    // was.
    if (!add_child(parent, obj)) {
        return;
    }
    remove_child(old, obj);
    obj->parent = parent;
    lv_obj_mark_layout_as_dirty(old);
    lv_obj_mark_layout_as_dirty(obj);
}

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) {
    obj->user_data = user_data;
}

void* lv_obj_get_user_data(const lv_obj_t* obj) {
    return obj->user_data;
}

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    if ((f & LV_OBJ_FLAG_HIDDEN) != 0 && (obj->flags & LV_OBJ_FLAG_HIDDEN) == 0) {
        lv_obj_invalidate(obj); // before it stops being drawn
    }
    obj->flags |= f;
    // These flags decide whether the object takes part in the layout, so a change to them calls
    // for a new one.
    if ((f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) != 0) {
        lv_obj_mark_layout_as_dirty(obj);
    }
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    bool was_hidden = (obj->flags & LV_OBJ_FLAG_HIDDEN) != 0;
    obj->flags &= ~f;
    if ((f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) != 0) {
        lv_obj_mark_layout_as_dirty(obj);
    }
    // The reverse order of lv_obj_add_flag: the area is marked once the flag is cleared, when the
    // object can be drawn again.
    if (was_hidden && (f & LV_OBJ_FLAG_HIDDEN) != 0) {
        lv_obj_invalidate(obj);
    }
}

bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) {
    // Every bit of f must be set, so a combination of two flags is true only if the object has
    // both.
    return (obj->flags & f) == f;
}

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) {
    // Styles are refreshed only if at least one bit is new, since the refresh covers all parts and
    // properties.
    if ((obj->state | state) != obj->state) {
        obj->state |= state;
        lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_INV);
    }
}

void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) {
    // One matching bit is enough to go on; bits of state that were not set have no effect.
    if ((obj->state & state) != 0) {
        obj->state &= static_cast<lv_state_t>(~state);
        lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_INV);
    }
}

bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) {
    return (obj->state & state) == state;
}

lv_state_t lv_obj_get_state(const lv_obj_t* obj) {
    return obj->state;
}

lv_obj_t* lv_event_get_target(lv_event_t* e) {
    return static_cast<lv_obj_t*>(e->original_target);
}

lv_obj_t* lv_event_get_current_target(lv_event_t* e) {
    return static_cast<lv_obj_t*>(e->current_target);
}

void* lv_event_get_target_obj(lv_event_t* e) {
    return e->original_target;
}

lv_event_code_t lv_event_get_code(lv_event_t* e) {
    // The preprocess bit is masked out, so callbacks can compare the code with plain event codes.
    return static_cast<lv_event_code_t>(e->code & ~LV_EVENT_PREPROCESS);
}

void* lv_event_get_user_data(lv_event_t* e) {
    return e->user_data;
}

void* lv_event_get_param(lv_event_t* e) {
    return e->param;
}

// Only the loop over the object's own callbacks in lv_obj_send_event looks at this. The current
// callback still finishes, and if a class handler sets it, none of the object's callbacks run.
void lv_event_stop_processing(lv_event_t* e) {
    e->stop_processing = 1;
}

// Meaningful only for draw events, whose parameter is the layer. Other events use the same field
// differently: LV_EVENT_CHILD_CREATED carries the new child.
lv_layer_t* lv_event_get_layer(lv_event_t* e) {
    return static_cast<lv_layer_t*>(e->param);
}

// Calls one class handler. With a null class_p the search starts at the object's own class; a
// handler passes its own class to reach the next one below it. Classes without a handler are
// skipped. A handler that does not make this call keeps the event from its bases.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    auto* obj = static_cast<lv_obj_t*>(e->current_target);
    const lv_obj_class_t* c = class_p != nullptr ? class_p->base_class : obj->class_p;
    while (c != nullptr && c->event_cb == nullptr) {
        c = c->base_class;
    }
    if (c == nullptr) {
        return LV_RESULT_OK;
    }
    c->event_cb(c, e);
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

// Appends, so callbacks run in the order they were added. Adding the same function twice makes it
// run twice. If memory runs out the callback is silently not added.
void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter, void* user_data) {
    auto* grown = static_cast<lv_obj_event_link_t*>(
        lv_realloc(obj->events, (obj->event_cnt + 1) * sizeof(lv_obj_event_link_t)));
    if (grown == nullptr) {
        return;
    }
    obj->events = grown;
    obj->events[obj->event_cnt++] = lv_obj_event_link_t{cb, filter, user_data};
}

bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t cb) {
    for (uint32_t i = 0; i < obj->event_cnt; i++) {
        // Matches the function alone, whatever its filter or user data, and removes only the first
        // match. Call again to remove further ones.
        if (obj->events[i].cb == cb) {
            memmove(&obj->events[i], &obj->events[i + 1],
                    (obj->event_cnt - i - 1) * sizeof(lv_obj_event_link_t));
            obj->event_cnt--;
            return true;
        }
    }
    return false;
}

lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param) {
    if (obj == nullptr) {
        return LV_RESULT_INVALID;
    }
    // The event lives on the stack for the length of this call, so a callback must not keep the
    // pointer. Both targets are the same object, as nothing here passes the event on to a parent.
    lv_event_t e{};
    e.current_target = obj;
    e.original_target = obj;
    e.code = code;
    e.param = param;
    // The class handlers first (each calls its base), then the object's own callbacks.
    if (lv_obj_event_base(nullptr, &e) != LV_RESULT_OK) {
        return LV_RESULT_INVALID;
    }
    // The count is read again on each pass, so a callback added during the event can still receive
    // it.
    for (uint32_t i = 0; i < obj->event_cnt && e.stop_processing == 0; i++) {
        // Copied, because a callback that adds another one may make lv_realloc move the array
        // while this entry is in use.
        lv_obj_event_link_t link = obj->events[i];
        if (link.filter == LV_EVENT_ALL || link.filter == code) {
            // Set anew for each callback. The class handlers ran earlier and saw null here.
            e.user_data = link.user_data;
            link.cb(&e);
        }
    }
    return LV_RESULT_OK;
}

} // extern "C"
