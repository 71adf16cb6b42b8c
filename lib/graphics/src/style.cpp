// Styles: shared and local style lists, the value an object uses, and what a change redraws.
#include <string.h>

#include "internal.h"

namespace {

// Stores styles as lists of properties, links them to objects and works out which value an object
// uses. Setting a property on an object writes to a local style that the object owns, then
// refreshes the object. Setting one on a shared style changes only the list, so
// lv_obj_report_style_change has to follow before objects already using it react. In an object's
// link array the local styles stand before the shared ones, and both lookup and insertion depend
// on that order.
constexpr int32_t kCoordMax = (1 << 29) - 1;

// Properties listed here cost a layout pass when they change; the rest lead to a redraw only. Text
// properties belong here because they change the size of the text. A new property that moves or
// resizes anything must be added.
bool affects_layout(lv_style_prop_t p) {
    switch (p) {
    case LV_STYLE_PROP_INV: // any
    case LV_STYLE_WIDTH:
    case LV_STYLE_HEIGHT:
    case LV_STYLE_MIN_WIDTH:
    case LV_STYLE_MAX_WIDTH:
    case LV_STYLE_MIN_HEIGHT:
    case LV_STYLE_MAX_HEIGHT:
    case LV_STYLE_X:
    case LV_STYLE_Y:
    case LV_STYLE_ALIGN:
    case LV_STYLE_PAD_TOP:
    case LV_STYLE_PAD_BOTTOM:
    case LV_STYLE_PAD_LEFT:
    case LV_STYLE_PAD_RIGHT:
    case LV_STYLE_PAD_ROW:
    case LV_STYLE_PAD_COLUMN:
    case LV_STYLE_MARGIN_TOP:
    case LV_STYLE_MARGIN_BOTTOM:
    case LV_STYLE_MARGIN_LEFT:
    case LV_STYLE_MARGIN_RIGHT:
    case LV_STYLE_TEXT_FONT:
    case LV_STYLE_TEXT_LETTER_SPACE:
    case LV_STYLE_TEXT_LINE_SPACE:
    case LV_STYLE_LAYOUT:
    case LV_STYLE_FLEX_FLOW:
    case LV_STYLE_FLEX_MAIN_PLACE:
    case LV_STYLE_FLEX_CROSS_PLACE:
    case LV_STYLE_FLEX_TRACK_PLACE:
    case LV_STYLE_FLEX_GROW:
    case LV_STYLE_TRANSLATE_X:
    case LV_STYLE_TRANSLATE_Y:
        return true;
    default:
        return false;
    }
}

// How much a matching state selector counts: more specific states win, as in LVGL.
int32_t state_weight(lv_state_t s) {
    // The state bits are taken as a number, so a higher bit outweighs all lower ones together. The
    // value 0 still beats the -1 that the lookup starts from.
    return static_cast<int32_t>(s);
}

} // namespace

extern "C" {

// Overwrites the list without freeing it, so it is meant for a new style; one that already has
// entries needs lv_style_reset.
void lv_style_init(lv_style_t* style) {
    style->entries = nullptr;
    style->count = 0;
}

// Leaves an empty style that can be filled again. Objects linked to it keep their links and simply
// find no properties in it.
void lv_style_reset(lv_style_t* style) {
    lv_free(style->entries);
    lv_style_init(style);
}

// Keeps at most one entry per property by replacing an existing value, which is why a search may
// stop at its first match. No object is told of the change.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->entries[i].prop == prop) {
            style->entries[i].value = value;
            return;
        }
    }
    // The result goes into a separate pointer because a failed reallocation leaves the old array
    // valid; the style then stays as it was and the new property is dropped.
    auto* grown = static_cast<lv_style_entry_t*>(
        lv_realloc(style->entries, (style->count + 1u) * sizeof(lv_style_entry_t)));
    if (grown == nullptr) {
        return;
    }
    style->entries = grown;
    style->entries[style->count++] = lv_style_entry_t{prop, value};
}

// On false, the caller's value is left untouched.
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->entries[i].prop == prop) {
            *value = style->entries[i].value;
            return true;
        }
    }
    return false;
}

// For these, a main part without a value of its own takes the one of the nearest ancestor that has
// one, so a font set on a screen reaches the labels below it.
bool lv_style_prop_is_inherited(lv_style_prop_t prop) {
    switch (prop) {
    case LV_STYLE_TEXT_COLOR:
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_TEXT_FONT:
    case LV_STYLE_TEXT_LETTER_SPACE:
    case LV_STYLE_TEXT_LINE_SPACE:
    case LV_STYLE_TEXT_ALIGN:
        return true;
    default:
        return false;
    }
}

// The last resort when neither the object nor, for inherited properties, an ancestor sets a value.
// Properties not named here fall back to zero.
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop) {
    lv_style_value_t v{};
    switch (prop) {
    case LV_STYLE_WIDTH:
    case LV_STYLE_HEIGHT:
        v.num = LV_SIZE_CONTENT;
        break;
    case LV_STYLE_MAX_WIDTH:
    case LV_STYLE_MAX_HEIGHT:
        // Large enough to act as no limit.
        v.num = kCoordMax;
        break;
    case LV_STYLE_BG_COLOR:
        v.color = lv_color_white();
        break;
    case LV_STYLE_BG_GRAD_STOP:
        v.num = 255;
        break;
    case LV_STYLE_BORDER_OPA:
    case LV_STYLE_OUTLINE_OPA:
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_IMAGE_OPA:
    case LV_STYLE_OPA:
        v.num = LV_OPA_COVER;
        break;
    case LV_STYLE_TEXT_FONT:
        v.ptr = lv_font_get_default();
        break;
    default:
        break; // zero: black, transparent background, no border, no padding
    }
    return v;
}

// Links the style without copying it, so it must outlive the link. Adding the same style twice
// creates two links. If memory runs out, the object stays unchanged.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    auto* grown = static_cast<lv_obj_style_link_t*>(
        lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_link_t)));
    if (grown == nullptr) {
        return;
    }
    obj->styles = grown;
    // After the local styles, before the older shared ones: the newest shared style wins.
    uint32_t at = 0;
    while (at < obj->style_cnt && obj->styles[at].local) {
        at++;
    }
    // Opens a gap at the insertion point; the ranges overlap, so memcpy would not do. With 2 local
    // and 3 shared links, entries 2 to 4 move to 3 to 5.
    memmove(&obj->styles[at + 1], &obj->styles[at],
            (obj->style_cnt - at) * sizeof(lv_obj_style_link_t));
    obj->styles[at] = lv_obj_style_link_t{style, selector, false};
    obj->style_cnt++;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_INV);
}

void lv_obj_remove_style_all(lv_obj_t* obj) {
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        // Local styles were allocated for this object alone, so their entries and the style itself
        // are freed. Shared ones are only unlinked, since other objects may still use them.
        if (obj->styles[i].local) {
            auto* s = const_cast<lv_style_t*>(obj->styles[i].style);
            lv_style_reset(s);
            lv_free(s);
        }
    }
    lv_free(obj->styles);
    obj->styles = nullptr;
    obj->style_cnt = 0;
    // An object not marked valid gets no layout request, redraw or event.
    if (obj->valid) {
        lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_INV);
    }
}

void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector) {
    lv_style_t* local = nullptr;
    // Stops at the first shared link, which relies on the local ones standing first. Each selector
    // has one local style that collects all its properties.
    for (uint32_t i = 0; i < obj->style_cnt && obj->styles[i].local; i++) {
        if (obj->styles[i].selector == selector) {
            local = const_cast<lv_style_t*>(obj->styles[i].style);
        }
    }
    if (local == nullptr) {
        local = static_cast<lv_style_t*>(lv_malloc(sizeof(lv_style_t)));
        auto* grown = static_cast<lv_obj_style_link_t*>(
            lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_link_t)));
        // Either allocation may have failed alone. If the array did grow, the old pointer is no
        // longer usable and the new one has to be kept, though the count stays the same.
        if (local == nullptr || grown == nullptr) {
            lv_free(local);
            obj->styles = grown != nullptr ? grown : obj->styles;
            return;
        }
        lv_style_init(local);
        obj->styles = grown;
        // The new local style goes to the front, which keeps the local ones ahead of the shared
        // ones.
        memmove(&obj->styles[1], &obj->styles[0], obj->style_cnt * sizeof(lv_obj_style_link_t));
        obj->styles[0] = lv_obj_style_link_t{local, selector, true};
        obj->style_cnt++;
    }
    lv_style_set_prop(local, prop, value);
    // Passing the real property, not LV_STYLE_PROP_INV, spares a layout pass when only a colour
    // changes, for example.
    lv_obj_refresh_style(obj, selector & LV_PART_ANY, prop);
}

lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    // Walks from the object towards its screen, but goes beyond the object itself only for
    // inherited properties of the main part.
    for (const lv_obj_t* o = obj; o != nullptr; o = o->parent) {
        lv_style_value_t best{};
        int32_t best_weight = -1;
        for (uint32_t i = 0; i < o->style_cnt; i++) {
            const lv_obj_style_link_t& link = o->styles[i];
            lv_part_t link_part = link.selector & LV_PART_ANY;
            auto link_state = static_cast<lv_state_t>(link.selector & 0xFFFF);
            bool part_ok = link_part == part;
            // All state bits of the selector must be set on the object. With object state 0b0110,
            // a selector of 0b0010 matches, while 0b1010 does not because 0b1000 is left over. For
            // an inherited value, the ancestor's own state counts.
            bool state_ok = link_state == LV_STATE_ANY || (link_state & ~o->state) == 0;
            lv_style_value_t v;
            // The comparison is strict, so at equal weight the earlier link wins: local before
            // shared, newer shared before older. A shared style for a weightier state still beats
            // a local one for the default state.
            if (part_ok && state_ok && state_weight(link_state) > best_weight &&
                lv_style_get_prop(link.style, prop, &v)) {
                best = v;
                best_weight = state_weight(link_state);
            }
        }
        // A weight of -1 means that no matching style sets the property; a found value of 0 still
        // counts as set.
        if (best_weight >= 0) {
            return best;
        }
        if (!lv_style_prop_is_inherited(prop) || part != LV_PART_MAIN) {
            break;
        }
    }
    return lv_style_prop_get_default(prop);
}

// The property only decides whether a layout pass is needed; the redraw and the event follow in
// either case.
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    (void)part;
    if (affects_layout(prop)) {
        lv_obj_mark_layout_as_dirty(obj);
    }
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, nullptr);
}

// Makes three functions from a single table row: the setter for a style, the setter for an
// object's local style, and the getter. The field names the member of the value union, so it has
// to suit the type.
#define LV_GRAPHICS_DEFINE_SETTER(name, prop, type, field)                                         \
    void lv_style_set_##name(lv_style_t* style, type value) {                                      \
        lv_style_value_t v{};                                                                      \
        v.field = value;                                                                           \
        lv_style_set_prop(style, prop, v);                                                         \
    }                                                                                              \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) {        \
        lv_style_value_t v{};                                                                      \
        v.field = value;                                                                           \
        lv_obj_set_local_style_prop(obj, prop, v, selector);                                       \
    }                                                                                              \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                            \
        return (type)lv_obj_get_style_prop(obj, part, prop).field;                                 \
    }
LV_GRAPHICS_STYLE_SETTERS(LV_GRAPHICS_DEFINE_SETTER)
#undef LV_GRAPHICS_DEFINE_SETTER

void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    // Ends in four local property changes, each of which refreshes the object and sends its own
    // style event.
    lv_obj_set_style_pad_hor(obj, value, selector);
    lv_obj_set_style_pad_ver(obj, value, selector);
}

void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_pad_left(obj, value, selector);
    lv_obj_set_style_pad_right(obj, value, selector);
}

void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_pad_top(obj, value, selector);
    lv_obj_set_style_pad_bottom(obj, value, selector);
}

// Sets the space between children, separate from the padding along the object's edges.
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_pad_row(obj, value, selector);
    lv_obj_set_style_pad_column(obj, value, selector);
}

// Like the other setters on a style, this refreshes no object.
void lv_style_set_pad_all(lv_style_t* style, int32_t value) {
    lv_style_set_pad_hor(style, value);
    lv_style_set_pad_ver(style, value);
}

void lv_style_set_pad_hor(lv_style_t* style, int32_t value) {
    lv_style_set_pad_left(style, value);
    lv_style_set_pad_right(style, value);
}

void lv_style_set_pad_ver(lv_style_t* style, int32_t value) {
    lv_style_set_pad_top(style, value);
    lv_style_set_pad_bottom(style, value);
}

void lv_style_set_pad_gap(lv_style_t* style, int32_t value) {
    lv_style_set_pad_row(style, value);
    lv_style_set_pad_column(style, value);
}

// Sets the three placements only; the flow is a property of its own.
void lv_style_set_flex_align(lv_style_t* style, lv_flex_align_t main_place,
                             lv_flex_align_t cross_place, lv_flex_align_t track_place) {
    lv_style_set_flex_main_place(style, main_place);
    lv_style_set_flex_cross_place(style, cross_place);
    lv_style_set_flex_track_place(style, track_place);
}

// To be called after a shared style has changed. A null style refreshes every object that has at
// least one style link.
void lv_obj_report_style_change(lv_style_t* style) {
    // Every object that uses the style: walk all displays' trees.
    struct Walk {
        static void run(lv_obj_t* o, const lv_style_t* s) {
            for (uint32_t i = 0; i < o->style_cnt; i++) {
                if (s == nullptr || o->styles[i].style == s) {
                    lv_obj_refresh_style(o, LV_PART_ANY, LV_STYLE_PROP_INV);
                    // An object that links the style for several selectors is refreshed only once.
                    break;
                }
            }
            for (uint32_t i = 0; i < o->child_cnt; i++) {
                run(o->children[i], s);
            }
        }
    };
    // Starts from the displays' screens, so objects outside those trees are not reached.
    for (lv_display_t* d = lv_display_get_next(nullptr); d != nullptr; d = lv_display_get_next(d)) {
        for (uint32_t i = 0; i < d->screen_cnt; i++) {
            Walk::run(d->screens[i], style);
        }
    }
}

void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb) {
    theme->apply_cb = apply_cb;
}

void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent) {
    new_theme->parent = parent;
}

// A null object selects the default display's theme. The result is null when there is no display.
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    lv_display_t* d = obj != nullptr ? graphics::display_of(obj) : lv_display_get_default();
    return d != nullptr ? d->theme : nullptr;
}

void lv_theme_apply(lv_obj_t* obj) {
    lv_theme_t* chain[8];
    int n = 0;
    // Collects the chain from the theme up to its ancestors, at most the nearest eight.
    for (lv_theme_t* t = lv_theme_get_from_obj(obj); t != nullptr && n < 8; t = t->parent) {
        chain[n++] = t;
    }
    // For a theme A with parent B and grandparent C, the order is C, B, A, so the nearer theme can
    // override what its ancestors set. A theme without a callback is skipped, but its ancestors
    // still apply.
    while (n-- > 0) { // parents first
        if (chain[n]->apply_cb != nullptr) {
            chain[n]->apply_cb(chain[n], obj);
        }
    }
}

} // extern "C"
