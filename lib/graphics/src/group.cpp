// Focus groups: an ordered list of objects, one of them focused, moved forwards and backwards
// with or without wrapping round.
#include "internal.h"

// The group owns the objs array but not the objects in it. Each member points back through
// obj->group, so an object is in one group at most, and focused is either null or a member.
struct lv_group_t {
    lv_obj_t** objs;
    uint32_t count;
    lv_obj_t* focused;
    lv_group_focus_cb_t focus_cb;
    void* user_data;
    bool wrap;
    // Stops focus_step and lv_group_focus_obj; adding a first object or removing the focused one
    // still moves the focus.
    bool frozen;
    bool editing;
};

namespace {

lv_group_t* default_group;

// An object counts as hidden when it or any of its ancestors has the flag.
bool shown(const lv_obj_t* obj) {
    for (const lv_obj_t* o = obj; o != nullptr; o = o->parent) {
        if ((o->flags & LV_OBJ_FLAG_HIDDEN) != 0) {
            return false;
        }
    }
    return true;
}

int32_t index_of(const lv_group_t* g, const lv_obj_t* obj) {
    for (uint32_t i = 0; i < g->count; i++) {
        if (g->objs[i] == obj) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// The new focus is stored before any event goes out, so a handler that asks the group already sees
// it. The old object loses its states and is told first, then the new one, and the group's
// callback runs last. Focusing the same object again does none of this.
void set_focus(lv_group_t* g, lv_obj_t* obj) {
    if (g->focused == obj) {
        return;
    }
    lv_obj_t* old = g->focused;
    g->focused = obj;
    if (old != nullptr) {
        lv_obj_remove_state(old, LV_STATE_FOCUSED | LV_STATE_EDITED);
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, nullptr);
    }
    if (obj != nullptr) {
        lv_obj_add_state(obj, g->editing ? LV_STATE_FOCUSED | LV_STATE_EDITED : LV_STATE_FOCUSED);
        lv_obj_send_event(obj, LV_EVENT_FOCUSED, nullptr);
    }
    if (g->focus_cb != nullptr) {
        g->focus_cb(g);
    }
}

// The next shown object from the focused one in a direction; none when there is none (and the
// group does not wrap, or nothing is shown).
lv_obj_t* step(const lv_group_t* g, int32_t dir, bool wrap) {
    if (g->count == 0) {
        return nullptr;
    }
    auto n = static_cast<int32_t>(g->count);
    // With nothing focused, the start lies just outside the list, so the first step lands on the
    // first object going forwards or on the last going backwards.
    int32_t at = g->focused != nullptr ? index_of(g, g->focused) : (dir > 0 ? -1 : n);
    // As many tries as there are objects: with wrapping, the last one comes back to the focused
    // object itself. From index 2 of 3 going forwards, the order is 0, 1, 2. The result can thus
    // be the object already focused, which set_focus ignores.
    for (int32_t tries = 0; tries < n; tries++) {
        at += dir;
        if (at < 0 || at >= n) {
            if (!wrap) {
                return nullptr;
            }
            at = at < 0 ? n - 1 : 0;
        }
        if (shown(g->objs[at])) {
            return g->objs[at];
        }
    }
    return nullptr;
}

void focus_step(lv_group_t* g, int32_t dir) {
    if (g->frozen) {
        return;
    }
    lv_obj_t* next = step(g, dir, g->wrap);
    if (next != nullptr) {
        set_focus(g, next);
    }
}

} // namespace

extern "C" {

// Zeroed memory gives an empty group that is neither frozen nor editing; only wrapping starts
// switched on. Returns null when there is no memory.
lv_group_t* lv_group_create(void) {
    auto* g = static_cast<lv_group_t*>(lv_malloc_zeroed(sizeof(lv_group_t)));
    if (g != nullptr) {
        g->wrap = true;
    }
    return g;
}

void lv_group_delete(lv_group_t* group) {
    if (group == nullptr) {
        return;
    }
    // Clears the members' pointers to the group before it is freed; the objects themselves live
    // on.
    lv_group_remove_all_objs(group);
    lv_free(group->objs);
    if (default_group == group) {
        default_group = nullptr;
    }
    lv_free(group);
}

void lv_group_set_default(lv_group_t* group) {
    default_group = group;
}

lv_group_t* lv_group_get_default(void) {
    return default_group;
}

void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj) {
    if (group == nullptr || obj == nullptr || obj->group == group) {
        return;
    }
    // The object leaves its old group first, so if the array can't grow it ends up in no group.
    lv_group_remove_obj(obj);
    auto* grown =
        static_cast<lv_obj_t**>(lv_realloc(group->objs, (group->count + 1) * sizeof(lv_obj_t*)));
    if (grown == nullptr) {
        return;
    }
    group->objs = grown;
    group->objs[group->count++] = obj;
    obj->group = group;
    // The first object takes the focus at once, even when it is hidden or the group is frozen.
    if (group->focused == nullptr) {
        set_focus(group, obj);
    }
}

void lv_group_remove_obj(lv_obj_t* obj) {
    lv_group_t* g = obj != nullptr ? obj->group : nullptr;
    if (g == nullptr) {
        return;
    }
    // The focus has to move while the object is still in the list, because step starts from its
    // index. Wrapping is forced here, so the last object can hand over to the first whatever the
    // group's setting.
    if (g->focused == obj) {
        g->frozen = false;
        lv_obj_t* next = step(g, 1, true);
        // Getting the object itself back means no other one is shown. The focus is then dropped
        // quietly, with no event and no callback.
        if (next == obj || next == nullptr) {
            next = nullptr;
            lv_obj_remove_state(obj, LV_STATE_FOCUSED | LV_STATE_EDITED);
            g->focused = nullptr;
        } else {
            set_focus(g, next);
        }
    }
    int32_t at = index_of(g, obj);
    // Later objects move down one place, which keeps the focus order. The array isn't shrunk; the
    // next add resizes it to fit the count.
    for (uint32_t i = static_cast<uint32_t>(at) + 1; at >= 0 && i < g->count; i++) {
        g->objs[i - 1] = g->objs[i];
    }
    g->count -= at >= 0 ? 1 : 0;
    obj->group = nullptr;
}

// Clears the focus without events or the callback. The array is kept for later adds and is freed
// only by lv_group_delete.
void lv_group_remove_all_objs(lv_group_t* group) {
    if (group->focused != nullptr) {
        lv_obj_remove_state(group->focused, LV_STATE_FOCUSED | LV_STATE_EDITED);
        group->focused = nullptr;
    }
    for (uint32_t i = 0; i < group->count; i++) {
        group->objs[i]->group = nullptr;
    }
    group->count = 0;
}

// Goes straight to the object, hidden or not; an object without a group, or in a frozen one, is
// left alone.
void lv_group_focus_obj(lv_obj_t* obj) {
    lv_group_t* g = obj != nullptr ? obj->group : nullptr;
    if (g == nullptr || g->frozen) {
        return;
    }
    set_focus(g, obj);
}

void lv_group_focus_next(lv_group_t* group) {
    focus_step(group, 1);
}

void lv_group_focus_prev(lv_group_t* group) {
    focus_step(group, -1);
}

void lv_group_focus_freeze(lv_group_t* group, bool en) {
    group->frozen = en;
}

void lv_group_set_wrap(lv_group_t* group, bool en) {
    group->wrap = en;
}

bool lv_group_get_wrap(lv_group_t* group) {
    return group->wrap;
}

void lv_group_set_focus_cb(lv_group_t* group, lv_group_focus_cb_t focus_cb) {
    group->focus_cb = focus_cb;
}

// The focused object's state follows the flag at once; after that, set_focus passes
// LV_STATE_EDITED on as the focus moves.
void lv_group_set_editing(lv_group_t* group, bool edit) {
    group->editing = edit;
    if (group->focused != nullptr) {
        if (edit) {
            lv_obj_add_state(group->focused, LV_STATE_EDITED);
        } else {
            lv_obj_remove_state(group->focused, LV_STATE_EDITED);
        }
    }
}

bool lv_group_get_editing(const lv_group_t* group) {
    return group->editing;
}

lv_obj_t* lv_group_get_focused(const lv_group_t* group) {
    return group != nullptr ? group->focused : nullptr;
}

uint32_t lv_group_get_obj_count(const lv_group_t* group) {
    return group->count;
}

lv_obj_t* lv_group_get_obj_by_index(const lv_group_t* group, uint32_t index) {
    return index < group->count ? group->objs[index] : nullptr;
}

void lv_group_set_user_data(lv_group_t* group, void* user_data) {
    group->user_data = user_data;
}

void* lv_group_get_user_data(const lv_group_t* group) {
    return group->user_data;
}

lv_group_t* lv_obj_get_group(const lv_obj_t* obj) {
    return obj->group;
}

// Asks the group rather than the object's state flags, so an object outside any group is never
// focused.
bool lv_obj_is_focused(const lv_obj_t* obj) {
    return obj->group != nullptr && obj->group->focused == obj;
}

} // extern "C"
