// Positions and sizes: styles to coordinates, alignment, content sizes, invalidation.
#include <algorithm>

#include "internal.h"

namespace {

struct Size {
    int32_t w, h;
};

constexpr int32_t kUnlimited = (1 << 29) - 1; // the default maximum size

// Percentages refer to the parent's content size: 50% of 240 is 120. While a parent is measured by
// its content that size is passed as 0, so percentages count as 0 and the two sizes do not depend
// on each other. LV_SIZE_CONTENT has to be handled before calling this.
int32_t resolve(int32_t v, int32_t parent_content) {
    return lv_coord_is_pct(v) ? parent_content * lv_coord_get_pct(v) / 100 : v;
}

// The lower bound is applied last and wins when the bounds cross: 40 between 50 and 30 gives 50.
int32_t clamp(int32_t v, int32_t lo, int32_t hi) {
    v = v > hi ? hi : v;
    return v < lo ? lo : v;
}

// Hidden and floating children do not add to their parent's content size and take no place in a
// flex flow. They still get coordinates, from place().
bool in_layout(const lv_obj_t* child) {
    return (child->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) == 0;
}

int32_t style(const lv_obj_t* obj, lv_style_prop_t p) {
    return lv_obj_get_style_prop(obj, LV_PART_MAIN, p).num;
}

// Declared ahead because measuring is mutually recursive: size_of() asks content_size(), which
// asks size_of() for each child that counts.
Size size_of(const lv_obj_t* obj, int32_t pcw, int32_t pch);

Size flex_content_size(const lv_obj_t* obj, int32_t main_limit);

// The size of the content: the object's own (a label's text) and its children's extent.
// width_limit is the content width the object has (0: as much as the content wants).
Size content_size(const lv_obj_t* obj, int32_t width_limit, int32_t height_limit) {
    lv_point_t self{0, 0};
    // The limit reaches the event's handlers through a global, so it is put back afterwards and a
    // query sent outside of measuring sees its former value.
    int32_t saved = graphics::self_width_limit;
    graphics::self_width_limit = width_limit;
    lv_obj_send_event(const_cast<lv_obj_t*>(obj), LV_EVENT_GET_SELF_SIZE, &self);
    graphics::self_width_limit = saved;
    Size s{self.x, self.y};
    if (graphics::is_flex(obj)) {
        // A row wraps at the width, a column at the height.
        bool row = (style(obj, LV_STYLE_FLEX_FLOW) & LV_FLEX_COLUMN) == 0;
        Size f = flex_content_size(obj, row ? width_limit : height_limit);
        s.w = f.w > s.w ? f.w : s.w;
        s.h = f.h > s.h ? f.h : s.h;
        return s;
    }
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if (!in_layout(c)) {
            continue;
        }
        // The parent's size is not known yet, hence the zeros: percentage sizes and positions add
        // nothing here.
        Size cs = size_of(c, 0, 0);
        // A child at x 10, 50 wide, with a right margin of 5 needs 65 pixels. The extent is
        // counted from the content's top left corner, so parts at negative positions do not
        // enlarge it.
        int32_t right = resolve(style(c, LV_STYLE_X), 0) + cs.w + style(c, LV_STYLE_MARGIN_RIGHT);
        int32_t bottom = resolve(style(c, LV_STYLE_Y), 0) + cs.h + style(c, LV_STYLE_MARGIN_BOTTOM);
        s.w = right > s.w ? right : s.w;
        s.h = bottom > s.h ? bottom : s.h;
    }
    return s;
}

int32_t default_size(const lv_obj_t* obj, bool width) {
    // The most derived class with a nonzero default wins; 0 means the class leaves the choice to
    // its base.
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

// Gives the outer size, padding included. pcw and pch are the parent's content width and height,
// or 0 while the parent itself is being measured.
Size size_of(const lv_obj_t* obj, int32_t pcw, int32_t pch) {
    int32_t w = style_size(obj, LV_STYLE_WIDTH, true);
    int32_t h = style_size(obj, LV_STYLE_HEIGHT, false);
    int32_t pad_w = style(obj, LV_STYLE_PAD_LEFT) + style(obj, LV_STYLE_PAD_RIGHT);
    int32_t pad_h = style(obj, LV_STYLE_PAD_TOP) + style(obj, LV_STYLE_PAD_BOTTOM);
    int32_t min_w = resolve(style(obj, LV_STYLE_MIN_WIDTH), pcw);
    int32_t max_w = resolve(style(obj, LV_STYLE_MAX_WIDTH), pcw);
    int32_t min_h = resolve(style(obj, LV_STYLE_MIN_HEIGHT), pch);
    int32_t max_h = resolve(style(obj, LV_STYLE_MAX_HEIGHT), pch);
    // Sizes that do not depend on the content are settled first, since the content may have to
    // wrap within them.
    if (w != LV_SIZE_CONTENT) {
        w = clamp(resolve(w, pcw), min_w, max_w);
    }
    if (h != LV_SIZE_CONTENT) {
        h = clamp(resolve(h, pch), min_h, max_h);
    }
    // Measuring content sends an event and walks the subtree, so it is done only when an axis
    // needs it.
    if (w == LV_SIZE_CONTENT || h == LV_SIZE_CONTENT) {
        // A known width (or the maximum width) is what the content may wrap to.
        int32_t limit_w = w != LV_SIZE_CONTENT ? w - pad_w : max_w < kUnlimited ? max_w - pad_w : 0;
        int32_t limit_h = h != LV_SIZE_CONTENT ? h - pad_h : 0;
        // A label 120 wide with a padding of 10 on both sides wraps at 100. A limit that padding
        // has used up is passed as 0, which means no limit.
        Size content = content_size(obj, limit_w > 0 ? limit_w : 0, limit_h > 0 ? limit_h : 0);
        if (w == LV_SIZE_CONTENT) {
            w = clamp(content.w + pad_w, min_w, max_w);
        }
        if (h == LV_SIZE_CONTENT) {
            h = clamp(content.h + pad_h, min_h, max_h);
        }
    }
    return Size{w, h};
}

// Both corners are inclusive. Scrolling is not part of this area; shift() adds it for each child.
lv_area_t content_area(const lv_obj_t* obj) {
    return lv_area_t{obj->coords.x1 + style(obj, LV_STYLE_PAD_LEFT),
                     obj->coords.y1 + style(obj, LV_STYLE_PAD_TOP),
                     obj->coords.x2 - style(obj, LV_STYLE_PAD_RIGHT),
                     obj->coords.y2 - style(obj, LV_STYLE_PAD_BOTTOM)};
}

void set_coords(lv_obj_t* obj, const lv_area_t& next) {
    lv_area_t old = obj->coords;
    // A layout pass visits whole trees, and this keeps objects that stay put from being redrawn.
    if (old.x1 == next.x1 && old.y1 == next.y1 && old.x2 == next.x2 && old.y2 == next.y2) {
        return;
    }
    // Invalidated before and after the change: the old place must be repainted without the object,
    // the new one with it.
    lv_obj_invalidate(obj);
    obj->coords = next;
    lv_obj_invalidate(obj);
    // A mere move sends no event. Handlers get the old area as parameter and find the new one
    // already in the object.
    if (lv_area_get_width(&old) != lv_area_get_width(&next) ||
        lv_area_get_height(&old) != lv_area_get_height(&next)) {
        lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, &old);
    }
}

// The shift of a child of parent: the parent's scrolling (not for floating children) and the
// child's own translation.
lv_point_t shift(const lv_obj_t* obj) {
    // The object must have a parent, whose scroll is read below. A positive scroll moves the
    // children left and up.
    lv_point_t d{style(obj, LV_STYLE_TRANSLATE_X), style(obj, LV_STYLE_TRANSLATE_Y)};
    if ((obj->flags & LV_OBJ_FLAG_FLOATING) == 0) {
        d.x -= obj->parent->scroll.x;
        d.y -= obj->parent->scroll.y;
    }
    return d;
}

// The parent must have its final coordinates, since position, percentages and alignment are all
// worked out from its content area.
void place(lv_obj_t* obj) {
    lv_area_t pc = content_area(obj->parent);
    int32_t pcw = lv_area_get_width(&pc);
    int32_t pch = lv_area_get_height(&pc);
    Size s = size_of(obj, pcw, pch);
    int32_t x = resolve(style(obj, LV_STYLE_X), pcw);
    int32_t y = resolve(style(obj, LV_STYLE_Y), pch);
    // x and y count from the point the alignment picks. In a content width of 200, a centred
    // object 50 wide with x 10 starts at 75 + 10 = 85.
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
        // Margins shift only objects placed from the top left corner; the other alignments ignore
        // them. lv_obj_align_to() counts on this.
        x += style(obj, LV_STYLE_MARGIN_LEFT);
        y += style(obj, LV_STYLE_MARGIN_TOP);
        break;
    }
    lv_point_t d = shift(obj);
    x += pc.x1 + d.x;
    y += pc.y1 + d.y;
    // The far edges are inclusive: x 10 with width 50 ends at 59.
    set_coords(obj, lv_area_t{x, y, x + s.w - 1, y + s.h - 1});
}

// ---- Flex ------------------------------------------------------------------------------

bool in_flex(const lv_obj_t* child) {
    // A child that ignores the layout is placed by its own position and alignment instead.
    return in_layout(child) && (child->flags & LV_OBJ_FLAG_IGNORE_LAYOUT) == 0;
}

// One flex item: its size and margins along (main) and across (cross) the flow.
struct Item {
    lv_obj_t* obj;
    int32_t main, cross;
    int32_t margin_start, margin_end;  // main axis
    int32_t margin_top, margin_bottom; // cross axis
    // Share of the track's free space; at 0 the item keeps its own size.
    int32_t grow;
    int32_t outer() const { return main + margin_start + margin_end; }
};

// The container's flex styles in terms of main and cross axis, so that the code after flex_of()
// and item_of() hardly needs to tell rows from columns.
struct Flex {
    bool row, wrap, reverse;
    int32_t gap_main, gap_cross;
    lv_flex_align_t main_place, cross_place, track_place;
};

Flex flex_of(const lv_obj_t* obj) {
    int32_t flow = style(obj, LV_STYLE_FLEX_FLOW);
    Flex f{};
    f.row = (flow & LV_FLEX_COLUMN) == 0;
    f.wrap = (flow & LV_FLEX_WRAP) != 0;
    f.reverse = (flow & LV_FLEX_REVERSE) != 0;
    // Items in a row are separated by the column gap, and wrapped rows by the row gap; in a column
    // it is the other way round.
    f.gap_main = style(obj, f.row ? LV_STYLE_PAD_COLUMN : LV_STYLE_PAD_ROW);
    f.gap_cross = style(obj, f.row ? LV_STYLE_PAD_ROW : LV_STYLE_PAD_COLUMN);
    f.main_place = static_cast<lv_flex_align_t>(style(obj, LV_STYLE_FLEX_MAIN_PLACE));
    f.cross_place = static_cast<lv_flex_align_t>(style(obj, LV_STYLE_FLEX_CROSS_PLACE));
    f.track_place = static_cast<lv_flex_align_t>(style(obj, LV_STYLE_FLEX_TRACK_PLACE));
    return f;
}

Item item_of(lv_obj_t* c, const Flex& f, int32_t pcw, int32_t pch) {
    Size s = size_of(c, pcw, pch);
    Item it{};
    it.obj = c;
    // In a column, a child 100 wide and 40 high has main 40 and cross 100. The margins are swapped
    // the same way.
    it.main = f.row ? s.w : s.h;
    it.cross = f.row ? s.h : s.w;
    it.margin_start = style(c, f.row ? LV_STYLE_MARGIN_LEFT : LV_STYLE_MARGIN_TOP);
    it.margin_end = style(c, f.row ? LV_STYLE_MARGIN_RIGHT : LV_STYLE_MARGIN_BOTTOM);
    it.margin_top = style(c, f.row ? LV_STYLE_MARGIN_TOP : LV_STYLE_MARGIN_LEFT);
    it.margin_bottom = style(c, f.row ? LV_STYLE_MARGIN_BOTTOM : LV_STYLE_MARGIN_RIGHT);
    it.grow = style(c, LV_STYLE_FLEX_GROW);
    return it;
}

// Walks the items track by track: visit(first, count, main_used, cross) for each track, where
// main_used is the items' outer sizes and gaps (grown items counted by their margins only).
template <typename Visit>
void for_each_track(Item* items, uint32_t n, const Flex& f, int32_t main_limit, Visit visit) {
    uint32_t first = 0;
    while (first < n) {
        uint32_t count = 0;
        int32_t used = 0;
        int32_t cross = 0;
        while (first + count < n) {
            const Item& it = items[first + count];
            // A growing item's size comes out of the space left over, so its own size must not use
            // up that space beforehand.
            int32_t size = it.grow > 0 ? it.margin_start + it.margin_end : it.outer();
            int32_t with = used + (count > 0 ? f.gap_main : 0) + size;
            // With a limit of 100 and a gap of 10, items of 40, 40 and 30 reach 40, 90 and 130, so
            // the third opens a new track. A track takes at least one item however large, or the
            // walk would never advance. A limit of 0 means no wrapping.
            if (f.wrap && count > 0 && main_limit > 0 && with > main_limit) {
                break;
            }
            used = with;
            int32_t c = it.cross + it.margin_top + it.margin_bottom;
            // A track is as thick as its thickest item with margins.
            cross = c > cross ? c : cross;
            count++;
        }
        visit(first, count, used, cross);
        first += count;
    }
}

// Leading space and extra gap of a placement for `free` space among n things.
void distribute(lv_flex_align_t place, int32_t free, uint32_t n, int32_t* lead, int32_t* extra) {
    *lead = 0;
    *extra = 0;
    // Signed, to be used with a free space that is negative when the things overflow. End and
    // centre then let them stick out before the start (-20 centred gives a lead of -10), while the
    // spaced placements fall back to the start.
    int32_t k = static_cast<int32_t>(n);
    switch (place) {
    case LV_FLEX_ALIGN_END:
        *lead = free;
        break;
    case LV_FLEX_ALIGN_CENTER:
        *lead = free / 2;
        break;
    case LV_FLEX_ALIGN_SPACE_EVENLY:
        // 60 free pixels among 3 things: evenly gives 15 before, between and after; around gives
        // 20 between and 10 at the ends; between gives 30 and nothing at the ends.
        if (free > 0) {
            *extra = free / (k + 1);
            *lead = *extra;
        }
        break;
    case LV_FLEX_ALIGN_SPACE_AROUND:
        if (free > 0) {
            *extra = free / k;
            *lead = *extra / 2;
        }
        break;
    case LV_FLEX_ALIGN_SPACE_BETWEEN:
        // A single thing has no gap to widen, and k - 1 would be a division by zero.
        if (free > 0 && k > 1) {
            *extra = free / (k - 1);
        }
        break;
    default:
        break;
    }
}

// Returns the number of items and an array the caller frees. With no items, or no memory for them,
// the result is 0 and null.
uint32_t collect_items(const lv_obj_t* obj, Item** out, const Flex& f, int32_t pcw, int32_t pch) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        n += in_flex(obj->children[i]) ? 1 : 0;
    }
    *out = n > 0 ? static_cast<Item*>(lv_malloc(n * sizeof(Item))) : nullptr;
    if (*out == nullptr) {
        return 0;
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        // Reversed flows are handled here alone, by collecting the children from last to first;
        // the placing code then runs forwards either way.
        uint32_t at = f.reverse ? obj->child_cnt - 1 - i : i;
        if (in_flex(obj->children[at])) {
            (*out)[k++] = item_of(obj->children[at], f, pcw, pch);
        }
    }
    return n;
}

Size flex_content_size(const lv_obj_t* obj, int32_t main_limit) {
    Flex f = flex_of(obj);
    Item* items;
    // Measured against a parent size of 0, so children sized in percent count as 0.
    uint32_t n = collect_items(obj, &items, f, 0, 0);
    int32_t main = 0;
    int32_t cross = 0;
    uint32_t tracks = 0;
    // The longest track sets the main size, while the tracks and the gaps between them add up
    // across: tracks of 20 and 30 with a gap of 5 need 55.
    for_each_track(items, n, f, main_limit, [&](uint32_t, uint32_t, int32_t used, int32_t c) {
        main = used > main ? used : main;
        cross += (tracks > 0 ? f.gap_cross : 0) + c;
        tracks++;
    });
    lv_free(items);
    return f.row ? Size{main, cross} : Size{cross, main};
}

// Works in two walks over the same items: one to learn how much the tracks take up across, one to
// set the coordinates. The object's own coordinates must be final.
void flex_place(lv_obj_t* obj) {
    Flex f = flex_of(obj);
    lv_area_t ca = content_area(obj);
    int32_t pcw = lv_area_get_width(&ca);
    int32_t pch = lv_area_get_height(&ca);
    int32_t main_size = f.row ? pcw : pch;
    int32_t cross_size = f.row ? pch : pcw;
    Item* items;
    uint32_t n = collect_items(obj, &items, f, pcw, pch);
    // If the array could not be allocated, the children stay unmarked and layout_children() places
    // them one by one.
    if (n == 0) {
        return;
    }
    // First the tracks' total cross size, for placing the tracks.
    int32_t total_cross = 0;
    uint32_t tracks = 0;
    for_each_track(items, n, f, main_size, [&](uint32_t, uint32_t, int32_t, int32_t c) {
        total_cross += (tracks > 0 ? f.gap_cross : 0) + c;
        tracks++;
    });
    int32_t track_lead;
    int32_t track_extra;
    // Spreads the tracks over the space left across, just as items are spread along a track.
    distribute(f.track_place, cross_size - total_cross, tracks, &track_lead, &track_extra);
    int32_t cross_pos = track_lead;
    for_each_track(items, n, f, main_size,
                   [&](uint32_t first, uint32_t count, int32_t used, int32_t track_cross) {
                       int32_t grow_sum = 0;
                       for (uint32_t i = first; i < first + count; i++) {
                           grow_sum += items[i].grow;
                       }
                       int32_t free = main_size - used;
                       int32_t lead = 0;
                       int32_t extra = 0;
                       if (grow_sum > 0) {
                           // The free space goes to the growing items, shared by their factors.
                           int32_t left = free > 0 ? free : 0;
                           int32_t grow_left = grow_sum;
                           for (uint32_t i = first; i < first + count; i++) {
                               if (items[i].grow > 0) {
                                   // Each share is taken from what is left by the factors that are
                                   // left, so rounding loses no pixel: 100 among three equal items
                                   // gives 33, 33 and 34.
                                   int32_t share = left * items[i].grow / grow_left;
                                   // Changing the size during the walk does not alter the tracks,
                                   // as growing items are counted there by their margins.
                                   items[i].main = share;
                                   left -= share;
                                   grow_left -= items[i].grow;
                               }
                           }
                       } else {
                           // Spacing applies only without growing items, since those take up all
                           // the free space themselves.
                           distribute(f.main_place, free, count, &lead, &extra);
                       }
                       int32_t main_pos = lead;
                       for (uint32_t i = first; i < first + count; i++) {
                           Item& it = items[i];
                           int32_t across = it.cross + it.margin_top + it.margin_bottom;
                           int32_t cross_off = 0;
                           // In a track of 50, an item taking 20 is moved by 30 for end and by 15
                           // for centre. Any other placement leaves it at the track's start.
                           if (f.cross_place == LV_FLEX_ALIGN_END) {
                               cross_off = track_cross - across;
                           } else if (f.cross_place == LV_FLEX_ALIGN_CENTER) {
                               cross_off = (track_cross - across) / 2;
                           }
                           int32_t m = main_pos + it.margin_start;
                           int32_t c = cross_pos + cross_off + it.margin_top;
                           lv_point_t d = shift(it.obj);
                           int32_t x = ca.x1 + (f.row ? m : c) + d.x;
                           int32_t y = ca.y1 + (f.row ? c : m) + d.y;
                           int32_t w = f.row ? it.main : it.cross;
                           int32_t h = f.row ? it.cross : it.main;
                           // Tells layout_children() that this child is done, so place() does not
                           // move it again.
                           it.obj->layout_positioned = true;
                           set_coords(it.obj, lv_area_t{x, y, x + w - 1, y + h - 1});
                           // outer() already includes the grown size here.
                           main_pos += it.outer() + f.gap_main + extra;
                       }
                       cross_pos += track_cross + f.gap_cross + track_extra;
                   });
    lv_free(items);
}

// Goes from the top down: a child gets its coordinates before its own children are laid out,
// because they are measured and placed within it.
void layout_children(lv_obj_t* obj) {
    bool flex = graphics::is_flex(obj);
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        // Cleared on every pass, so a child that has left the flex flow since the last one is
        // placed by its own styles again.
        obj->children[i]->layout_positioned = false;
    }
    if (flex) {
        flex_place(obj);
    }
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!c->layout_positioned) {
            place(c);
        }
        c->layout_inv = false;
        layout_children(c);
    }
    if (flex) {
        // Sent once the whole subtree has its coordinates, so a handler can read them.
        lv_obj_send_event(obj, LV_EVENT_LAYOUT_CHANGED, nullptr);
    }
}

} // namespace

namespace graphics {

// Starts as 0, so a size query sent outside of measuring is answered without wrapping.
int32_t self_width_limit;

bool is_flex(const lv_obj_t* obj) {
    return style(obj, LV_STYLE_LAYOUT) == LV_LAYOUT_FLEX;
}

lv_area_t content_area_of(const lv_obj_t* obj) {
    return content_area(obj);
}

void layout_tree(lv_obj_t* obj) {
    // A screen has no parent and keeps its coordinates. A child placed by flex keeps those its
    // parent gave it, as only the parent can work them out.
    if (obj->parent != nullptr && !obj->layout_positioned) {
        place(obj);
    }
    obj->layout_inv = false;
    layout_children(obj);
}

lv_area_t draw_area_of(const lv_obj_t* obj) {
    lv_area_t a = obj->coords;
    int32_t width = lv_obj_get_style_outline_width(obj, LV_PART_MAIN);
    // An outline that would not be seen adds nothing to the area.
    if (width <= 0 || lv_obj_get_style_outline_opa(obj, LV_PART_MAIN) == 0) {
        return a;
    }
    // An outline of width 2 at a distance of 3 reaches 5 pixels beyond each edge. A negative
    // distance can pull it inside the object, and the area then stays at the object's own bounds.
    int32_t grow = std::max<int32_t>(width + lv_obj_get_style_outline_pad(obj, LV_PART_MAIN), 0);
    return lv_area_t{a.x1 - grow, a.y1 - grow, a.x2 + grow, a.y2 + grow};
}

} // namespace graphics

extern "C" {

// Only sets marks; the work waits for lv_obj_update_layout(), so many changes in a row cost a
// single pass.
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) {
    obj->layout_inv = true;
    lv_display_t* d = graphics::display_of(obj);
    // An object that is on no display has no pass to ask for.
    if (d != nullptr) {
        d->layout_dirty = true;
    }
}

void lv_obj_update_layout(const lv_obj_t* obj) {
    lv_display_t* d = graphics::display_of(obj);
    if (d == nullptr || !d->layout_dirty) {
        return;
    }
    // Cleared before the walk: handlers called from it may ask for the layout and must not start
    // it again, and a mark they set has to survive for the next call.
    d->layout_dirty = false;
    // The mark belongs to the display, so all its screens are laid out, whichever object was asked
    // about.
    for (uint32_t i = 0; i < d->screen_cnt; i++) {
        graphics::layout_tree(d->screens[i]);
    }
}

void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) {
    lv_obj_set_style_layout(obj, static_cast<uint16_t>(layout), LV_PART_MAIN);
}

void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, LV_PART_MAIN);
    // The flow alone has no effect, since the layout style decides whether children are placed by
    // flex.
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, LV_PART_MAIN);
}

void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place) {
    lv_obj_set_style_flex_main_place(obj, main_place, LV_PART_MAIN);
    lv_obj_set_style_flex_cross_place(obj, cross_place, LV_PART_MAIN);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, LV_PART_MAIN);
}

void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) {
    lv_obj_set_style_flex_grow(obj, grow, LV_PART_MAIN);
    if (obj->parent != nullptr) {
        // The factor changes how the siblings share their track, so the parent has to be laid out
        // anew.
        lv_obj_mark_layout_as_dirty(obj->parent);
    }
}

// Worked out from flags and styles, so the answer holds even before a layout pass has run.
bool lv_obj_is_layout_positioned(const lv_obj_t* obj) {
    return obj->parent != nullptr && in_flex(obj) && graphics::is_flex(obj->parent);
}

// Stores the position as styles. The object's coordinates follow in the layout pass, and inside a
// flex flow the position has no effect.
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

// Takes pixels, a percentage of the parent's content width or LV_SIZE_CONTENT; size_of() works out
// which.
void lv_obj_set_width(lv_obj_t* obj, int32_t w) {
    lv_obj_set_style_width(obj, w, LV_PART_MAIN);
}

void lv_obj_set_height(lv_obj_t* obj, int32_t h) {
    lv_obj_set_style_height(obj, h, LV_PART_MAIN);
}

void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) {
    lv_obj_set_style_align(obj, align, LV_PART_MAIN);
}

// The offsets become the x and y styles, which place() counts from the aligned point, so the
// alignment holds when the parent changes size.
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_align(obj, align);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}

void lv_obj_center(lv_obj_t* obj) {
    lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0);
}

// Computes a fixed position once: if the base moves or either object changes size later, the
// object does not follow.
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs) {
    lv_obj_t* parent = obj->parent;
    if (parent == nullptr) {
        return;
    }
    if (base == nullptr) {
        base = parent;
    }
    // The calculation uses the coordinates of both objects, so changes still waiting have to be
    // applied first.
    lv_obj_update_layout(obj);
    int32_t bw = lv_area_get_width(&base->coords);
    int32_t bh = lv_area_get_height(&base->coords);
    int32_t w = lv_area_get_width(&obj->coords);
    int32_t h = lv_area_get_height(&obj->coords);
    // Centres the object on the base: 40 wide on a base of 100 starts 30 in. The value is negative
    // when the object is the larger one.
    int32_t mid_x = (bw - w) / 2;
    int32_t mid_y = (bh - h) / 2;
    // Offset of the object's top left corner from the base's.
    struct Place {
        int32_t x, y;
    };
    Place p{0, 0};
    switch (align) {
    case LV_ALIGN_TOP_MID:
        p = {mid_x, 0};
        break;
    case LV_ALIGN_TOP_RIGHT:
        p = {bw - w, 0};
        break;
    case LV_ALIGN_BOTTOM_LEFT:
        p = {0, bh - h};
        break;
    case LV_ALIGN_BOTTOM_MID:
        p = {mid_x, bh - h};
        break;
    case LV_ALIGN_BOTTOM_RIGHT:
        p = {bw - w, bh - h};
        break;
    case LV_ALIGN_LEFT_MID:
        p = {0, mid_y};
        break;
    case LV_ALIGN_RIGHT_MID:
        p = {bw - w, mid_y};
        break;
    case LV_ALIGN_CENTER:
        p = {mid_x, mid_y};
        break;
    // The outer placements put the object beside the base with their edges touching: -h sets it
    // right above, bh right below.
    case LV_ALIGN_OUT_TOP_LEFT:
        p = {0, -h};
        break;
    case LV_ALIGN_OUT_TOP_MID:
        p = {mid_x, -h};
        break;
    case LV_ALIGN_OUT_TOP_RIGHT:
        p = {bw - w, -h};
        break;
    case LV_ALIGN_OUT_BOTTOM_LEFT:
        p = {0, bh};
        break;
    case LV_ALIGN_OUT_BOTTOM_MID:
        p = {mid_x, bh};
        break;
    case LV_ALIGN_OUT_BOTTOM_RIGHT:
        p = {bw - w, bh};
        break;
    case LV_ALIGN_OUT_LEFT_TOP:
        p = {-w, 0};
        break;
    case LV_ALIGN_OUT_LEFT_MID:
        p = {-w, mid_y};
        break;
    case LV_ALIGN_OUT_LEFT_BOTTOM:
        p = {-w, bh - h};
        break;
    case LV_ALIGN_OUT_RIGHT_TOP:
        p = {bw, 0};
        break;
    case LV_ALIGN_OUT_RIGHT_MID:
        p = {bw, mid_y};
        break;
    case LV_ALIGN_OUT_RIGHT_BOTTOM:
        p = {bw, bh - h};
        break;
    // Other values keep the zero offset, which lines up the two top left corners.
    default:
        break;
    }
    // As a position in the parent's content area (scrolled along, unless floating).
    lv_area_t pc = content_area(parent);
    bool floating = (obj->flags & LV_OBJ_FLAG_FLOATING) != 0;
    // place() will subtract the parent's scroll, so it is added here. With the base at 100, the
    // content area at 20 and a scroll of 30, x becomes 110, and placing gives 20 + 110 - 30 = 100
    // again.
    int32_t x = base->coords.x1 + p.x + x_ofs - pc.x1 + (floating ? 0 : parent->scroll.x);
    int32_t y = base->coords.y1 + p.y + y_ofs - pc.y1 + (floating ? 0 : parent->scroll.y);
    x -= style(obj, LV_STYLE_MARGIN_LEFT); // the default placement adds the margins back
    y -= style(obj, LV_STYLE_MARGIN_TOP);
    // The position is counted from the content area's corner, so an older alignment must not be
    // applied on top of it.
    lv_obj_set_style_align(obj, LV_ALIGN_DEFAULT, LV_PART_MAIN);
    lv_obj_set_pos(obj, x, y);
}

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) {
    lv_obj_update_layout(obj);
    *coords = obj->coords;
}

// Counted from the parent's outer edge after layout, so padding, scrolling and alignment are
// included and the result can differ from the x that was set.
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

// Asks the object directly, without children or padding. No width limit is set here, so a label
// normally answers with the width of its unwrapped text.
int32_t lv_obj_get_self_width(const lv_obj_t* obj) {
    lv_point_t self{0, 0};
    lv_obj_send_event(const_cast<lv_obj_t*>(obj), LV_EVENT_GET_SELF_SIZE, &self);
    return self.x;
}

int32_t lv_obj_get_self_height(const lv_obj_t* obj) {
    lv_point_t self{0, 0};
    lv_obj_send_event(const_cast<lv_obj_t*>(obj), LV_EVENT_GET_SELF_SIZE, &self);
    return self.y;
}

void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area) {
    lv_display_t* d = graphics::display_of(obj);
    if (d == nullptr) {
        return;
    }
    lv_area_t clipped = *area;
    // Walks up to the screen: one hidden ancestor means that nothing shows, and each parent that
    // clips its children narrows the area.
    for (const lv_obj_t* o = obj; o != nullptr; o = o->parent) {
        if ((o->flags & LV_OBJ_FLAG_HIDDEN) != 0) {
            return; // not drawn
        }
        // The object's own bounds do not clip the area, because its outline lies outside them.
        if (o != obj && (o->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) == 0 &&
            !lv_area_intersect(&clipped, &clipped, &o->coords)) {
            return;
        }
    }
    lv_display_invalidate_area(d, &clipped);
}

void lv_obj_invalidate(const lv_obj_t* obj) {
    // Includes the outline, which would otherwise leave traces behind when the object moves.
    lv_area_t area = graphics::draw_area_of(obj);
    lv_obj_invalidate_area(obj, &area);
}

} // extern "C"
