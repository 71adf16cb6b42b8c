// Labels: a text drawn in the object's text style; its size follows the text unless set. Long
// texts wrap, end in dots, scroll back and forth or round, or are clipped.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "internal.h"

namespace {

constexpr uint32_t kDefaultSpeed = 40; // pixels per second without a duration style
// Milliseconds to wait before a scroll starts, and to pause at each end when scrolling back and
// forth, unless the animation style brings its own delays.
constexpr uint32_t kDefaultDelay = 300;
// The computed duration is held between these two. At 40 pixels per second, 12 pixels take 300 ms
// and 400 pixels take 10000 ms, so shorter ways run slower than that speed and longer ways faster.
constexpr uint32_t kMinDuration = 300;
constexpr uint32_t kMaxDuration = 10000;

// Valid only for objects made from lv_label_class, whose instance size is that of lv_label_t.
lv_label_t* as_label(lv_obj_t* obj) {
    return reinterpret_cast<lv_label_t*>(obj);
}

bool scrolls(const lv_label_t* l) {
    return l->long_mode == LV_LABEL_LONG_SCROLL || l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
}

// Scrolling text must stay unwrapped. Measuring and drawing both take their flag from here, so
// they break lines alike.
lv_text_flag_t text_flag(const lv_label_t* l) {
    return scrolls(l) ? LV_TEXT_FLAG_EXPAND : LV_TEXT_FLAG_NONE;
}

const lv_font_t* font_of(const lv_obj_t* obj) {
    return lv_obj_get_style_text_font(obj, LV_PART_MAIN);
}

lv_area_t text_box(const lv_obj_t* obj) {
    return graphics::content_area_of(obj);
}

// The animation's callback, and with the object also the key by which the scroll animation is
// found and deleted. The animation runs from 0 down to a negative end, and the offset is kept
// positive: a value of -30 stores 30, which draw() subtracts from the text's left edge.
void set_offset(void* var, int32_t v) {
    auto* obj = static_cast<lv_obj_t*>(var);
    as_label(obj)->scroll_offset = -v;
    lv_obj_invalidate(obj);
}

// The gap after the text in the circular mode: three spaces of the label's font.
int32_t circular_gap(const lv_obj_t* obj) {
    return LV_LABEL_WAIT_CHAR_COUNT * lv_font_get_glyph_width(font_of(obj), ' ', ' ');
}

// Starts, keeps or stops the scroll animation to suit the text and the label's width.
void refresh_scroll(lv_obj_t* obj) {
    // The label's coordinates must be up to date here, because the available width is taken from
    // them.
    lv_label_t* l = as_label(obj);
    if (!scrolls(l)) {
        lv_anim_delete(obj, set_offset);
        l->scroll_offset = 0;
        return;
    }
    lv_point_t size;
    // Measured without a width limit, so size.x is the full length of the unwrapped text.
    lv_text_get_size(&size, l->text, font_of(obj), lv_obj_get_style_text_letter_space(obj, 0),
                     lv_obj_get_style_text_line_space(obj, 0), 0, LV_TEXT_FLAG_EXPAND);
    // Kept for draw(), which needs the full width to place the text and its second copy.
    l->text_width = size.x;
    lv_area_t box = text_box(obj);
    int32_t width = lv_area_get_width(&box);
    // Text that fits stays still. A redraw is asked for only when an animation was stopped or the
    // text was left shifted.
    if (size.x <= width) {
        if (lv_anim_delete(obj, set_offset) || l->scroll_offset != 0) {
            l->scroll_offset = 0;
            lv_obj_invalidate(obj);
        }
        return;
    }
    bool circular = l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
    // With text 150 wide, a label 100 wide and a gap of 12, back and forth ends at -50, where the
    // text's right end meets the label's right edge. Circular ends at -162, where the second copy
    // stands exactly where the first began, so the jump back to 0 is not visible.
    int32_t end = circular ? -(size.x + circular_gap(obj)) : width - size.x;
    uint32_t duration = lv_obj_get_style_anim_duration(obj, LV_PART_MAIN);
    if (duration == 0) {
        duration = lv_anim_speed_to_time(kDefaultSpeed, 0, end);
        duration = duration < kMinDuration   ? kMinDuration
                   : duration > kMaxDuration ? kMaxDuration
                                             : duration;
    }
    // Style and size events come often. Restarting an unchanged scroll on each of them would throw
    // the text back to its start.
    lv_anim_t* running = lv_anim_get(obj, set_offset);
    if (running != nullptr && running->end_value == end &&
        running->duration == static_cast<int32_t>(duration)) {
        return; // the same scroll goes on
    }
    // The style's animation serves as a template for delays and repeat count only; the values,
    // duration and callback are set here.
    const lv_anim_t* tpl = lv_obj_get_style_anim(obj, LV_PART_MAIN);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, set_offset);
    lv_anim_set_values(&a, 0, end);
    lv_anim_set_duration(&a, duration);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    uint32_t delay = tpl != nullptr ? lv_anim_get_delay(tpl) : kDefaultDelay;
    // Without a template the circular mode repeats at once, since a pause at the seam would make
    // the motion stutter.
    uint32_t repeat_delay = tpl != nullptr ? tpl->repeat_delay : (circular ? 0 : kDefaultDelay);
    lv_anim_set_delay(&a, delay);
    lv_anim_set_repeat_delay(&a, repeat_delay);
    if (tpl != nullptr) {
        lv_anim_set_repeat_count(&a, tpl->repeat_cnt);
    }
    if (!circular) { // back again after the same pause
        lv_anim_set_playback_duration(&a, duration);
        lv_anim_set_playback_delay(&a, repeat_delay);
    }
    lv_anim_start(&a);
}

// The text cut to the lines that fit the label's height, its last line ending in dots; null
// when the whole text fits.
char* dotted_text(const lv_obj_t* obj, const char* text, const lv_area_t* box) {
    const lv_font_t* font = font_of(obj);
    int32_t ls = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    int32_t width = lv_area_get_width(box);
    int32_t step = font->line_height + line_space;
    // n lines need n line heights but only n - 1 spaces, hence the added space: height 50 with
    // line height 16 and space 4 gives 54 / 20 = 2 lines. A step of zero or less must not be
    // divided by.
    int32_t fit = step > 0 ? (lv_area_get_height(box) + line_space) / step : 1;
    // A label lower than one line still shows one.
    fit = fit < 1 ? 1 : fit;
    uint32_t at = 0;
    // Skips the lines before the last visible one, leaving `at` as the byte offset where that line
    // starts. If the text ends on the way, no dots are needed.
    for (int32_t line = 0; line < fit - 1; line++) {
        int32_t w;
        uint32_t n = graphics::text_line_length(text + at, font, ls, width, &w);
        if (n == 0 || text[at + n] == 0) {
            return nullptr;
        }
        at += n;
    }
    int32_t w;
    uint32_t n = graphics::text_line_length(text + at, font, ls, width, &w);
    if (text[at + n] == 0) {
        return nullptr; // the last line that fits is the text's last
    }
    // Letters of the last line while they and the dots fit.
    int32_t dots = LV_LABEL_DOT_NUM * (lv_font_get_glyph_width(font, '.', '.') + ls);
    // Byte offset just past the last letter kept. It moves by whole letters, so a UTF-8 sequence
    // is never cut in two. If not even one letter fits beside the dots, the line is dots alone.
    uint32_t keep = at;
    int32_t used = 0;
    for (uint32_t i = at; i < at + n;) {
        uint32_t start = i;
        uint32_t letter = graphics::next_letter(text, &i);
        if (letter == '\n') {
            break;
        }
        used += lv_font_get_glyph_width(font, letter, 0) + ls;
        // Both sums count a letter space after their last glyph, and the one after the final dot
        // takes no room. With width 100, letter space 2 and dots summing to 18, letters may use up
        // to 84.
        if (used + dots - ls > width) {
            break;
        }
        keep = i;
        (void)start;
    }
    auto* out = static_cast<char*>(lv_malloc(keep + LV_LABEL_DOT_NUM + 1));
    // When memory runs out the result is null as well, and draw() then shows the uncut text.
    if (out != nullptr) {
        memcpy(out, text, keep);
        memset(out + keep, '.', LV_LABEL_DOT_NUM);
        out[keep + LV_LABEL_DOT_NUM] = 0;
    }
    return out;
}

void draw(lv_obj_t* obj, lv_layer_t* layer) {
    lv_label_t* l = as_label(obj);
    lv_draw_label_dsc_t dsc;
    lv_draw_label_dsc_init(&dsc);
    dsc.text = l->text;
    dsc.font = font_of(obj);
    dsc.color = lv_obj_get_style_text_color(obj, LV_PART_MAIN);
    dsc.opa = lv_obj_get_style_text_opa(obj, LV_PART_MAIN);
    dsc.letter_space = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    dsc.line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    dsc.align = lv_obj_get_style_text_align(obj, LV_PART_MAIN);
    dsc.flag = text_flag(l);
    lv_area_t box = text_box(obj);
    char* dotted = nullptr;
    if (l->long_mode == LV_LABEL_LONG_DOT) {
        dotted = dotted_text(obj, l->text, &box);
        dsc.text = dotted != nullptr ? dotted : l->text;
    }
    lv_area_t saved = layer->clip_area;
    // Text is confined to the content area, so nothing spills into the padding; with no overlap
    // there is nothing to draw.
    if (lv_area_intersect(&layer->clip_area, &saved, &box)) {
        lv_area_t at = box;
        // Text that fits keeps its styled alignment, even in the scrolling modes.
        if (scrolls(l) && l->text_width > lv_area_get_width(&box)) {
            dsc.align = LV_TEXT_ALIGN_LEFT; // a scrolling line starts at the left
            at.x1 -= l->scroll_offset;
            at.x2 = at.x1 + l->text_width - 1;
        }
        lv_draw_label(layer, &dsc, &at);
        // With text 150 wide, gap 12 and offset 100, the first copy starts at -100 and the second
        // at 62. At offset 0 the second would lie wholly past the right edge.
        if (l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR && l->scroll_offset != 0) {
            // The start follows the end round the circle.
            int32_t next = l->text_width + circular_gap(obj);
            at.x1 += next;
            at.x2 += next;
            lv_draw_label(layer, &dsc, &at);
        }
    }
    // The layer is shared with whatever is drawn next, so its clip area must be put back.
    layer->clip_area = saved;
    // Freed only after the last draw call, as dsc.text may point to it.
    lv_free(dotted);
}

void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_label_t* l = as_label(obj);
    l->long_mode = LV_LABEL_LONG_WRAP;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    // Setting the text looks at static_text and frees the old text, so both fields must already be
    // zero when the constructor runs.
    lv_label_set_text(obj, "Text");
}

void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_label_t* l = as_label(obj);
    // The animation holds a pointer to this object and would otherwise go on writing to it.
    lv_anim_delete(obj, set_offset);
    // A static text belongs to the caller.
    if (!l->static_text) {
        lv_free(l->text);
    }
    // label_event() takes a null text as a sign to leave the scrolling alone.
    l->text = nullptr;
}

void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base class goes first, so a size query already holds its answer, which the label then
    // only enlarges.
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) {
        return;
    }
    lv_obj_t* obj = lv_event_get_current_target(e);
    lv_label_t* l = as_label(obj);
    lv_event_code_t code = lv_event_get_code(e);
    if (code == LV_EVENT_GET_SELF_SIZE) {
        auto* size = static_cast<lv_point_t*>(lv_event_get_param(e));
        lv_point_t text;
        // The text wraps to the width the label has (none when it follows its text).
        lv_text_get_size(&text, l->text, font_of(obj),
                         lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN),
                         lv_obj_get_style_text_line_space(obj, LV_PART_MAIN),
                         graphics::self_width_limit, text_flag(l));
        size->x = text.x > size->x ? text.x : size->x;
        size->y = text.y > size->y ? text.y : size->y;
    } else if (code == LV_EVENT_DRAW_MAIN) {
        draw(obj, lv_event_get_layer(e));
    } else if (code == LV_EVENT_SIZE_CHANGED || code == LV_EVENT_STYLE_CHANGED) {
        // Events can arrive while there is no text yet, and refresh_scroll() would measure a null
        // string.
        if (l->text != nullptr && obj->valid) {
            refresh_scroll(obj);
        }
    }
}

void text_changed(lv_obj_t* obj) {
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_invalidate(obj);
    // Other modes can wait for the next layout pass. A scroll needs the new width now, because it
    // is compared with the text's length.
    if (scrolls(as_label(obj)) || lv_anim_get(obj, set_offset) != nullptr) {
        lv_obj_update_layout(obj);
        refresh_scroll(obj);
    }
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
    // Null sets the current text again, which also turns a static text into a copy the label owns.
    if (text == nullptr) {
        text = l->text != nullptr ? l->text : "";
    }
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(lv_malloc(n));
    // The old text stays in place when there is no memory for the new one.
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

// Keeps the pointer without copying: the text must outlive its use by the label, and after
// changing it in place the caller has to set it again to have it measured.
void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    lv_label_t* l = as_label(obj);
    if (!l->static_text) {
        lv_free(l->text);
    }
    l->text = const_cast<char*>(text != nullptr ? text : "");
    l->static_text = true;
    text_changed(obj);
}

// The pointer is the label's own and goes stale when the text is next replaced.
const char* lv_label_get_text(const lv_obj_t* obj) {
    return reinterpret_cast<const lv_label_t*>(obj)->text;
}

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t mode) {
    lv_label_t* l = as_label(obj);
    if (l->long_mode == mode) {
        return;
    }
    l->long_mode = mode;
    // The end value and playback of a running scroll belong to the old mode, so the new one starts
    // afresh from offset 0.
    lv_anim_delete(obj, set_offset);
    l->scroll_offset = 0;
    text_changed(obj);
    lv_obj_update_layout(obj);
    refresh_scroll(obj);
}

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return reinterpret_cast<const lv_label_t*>(obj)->long_mode;
}

} // extern "C"
