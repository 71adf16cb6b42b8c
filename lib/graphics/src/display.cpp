// Displays: resolution, the frame buffer, screens and layers, and the refresh that renders
// the dirty areas into the buffer (direct render mode) and hands each to the flush callback.
#include <string.h>

#include "internal.h"

namespace {

// Head of a linked list with the newest display first.
lv_display_t* displays;
// The first display created, until another is set or this one is deleted; null when there is none.
lv_display_t* default_display;

// An object created without a parent becomes a screen of the default display, so disp is made the
// default for that one call and the previous one is put back.
lv_obj_t* create_layer(lv_display_t* disp) {
    lv_display_t* saved = default_display;
    default_display = disp;
    lv_obj_t* layer = lv_obj_create(nullptr);
    default_display = saved;
    if (layer != nullptr) {
        // The layers above and below the screen are see-through and take no input.
        lv_obj_remove_style_all(layer);
        lv_obj_remove_flag(layer, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    }
    return layer;
}

// The software renderer's thread: the refresh hands it one area at a time and waits until it
// is rendered. Without threads (lv_thread_init refuses) areas are rendered by the caller.
struct DrawUnit {
    lv_thread_t thread;
    // Signalled by the caller when a job or an exit request is ready; done is the thread's answer.
    // Between the two signals the fields below belong to the thread.
    lv_thread_sync_t work;
    lv_thread_sync_t done;
    lv_display_t* disp;
    // Borrowed from the caller, which keeps it alive by waiting for done.
    const lv_area_t* area;
    bool running;
    bool exit;
};

DrawUnit draw_unit;

void render_area(lv_display_t* d, const lv_area_t* area);

void draw_thread_body(void* user_data) {
    auto* unit = static_cast<DrawUnit*>(user_data);
    for (;;) {
        lv_thread_sync_wait(&unit->work);
        if (unit->exit) {
            // Cleared before the signal, so whoever waits for done already finds the thread marked
            // as stopped.
            unit->running = false;
            lv_thread_sync_signal(&unit->done);
            return;
        }
        render_area(unit->disp, unit->area);
        lv_thread_sync_signal(&unit->done);
    }
}

void dispatch_area(lv_display_t* d, const lv_area_t* area) {
    if (!draw_unit.running) {
        render_area(d, area);
        return;
    }
    // The job must be complete before work is signalled, as the thread reads it on waking.
    draw_unit.disp = d;
    draw_unit.area = area;
    lv_thread_sync_signal(&draw_unit.work);
    // Waiting here keeps one area in work at a time and means the pixels are finished when this
    // returns, so flushing can follow directly.
    lv_thread_sync_wait(&draw_unit.done);
}

void refr_timer_cb(lv_timer_t* timer) {
    lv_refr_now(static_cast<lv_display_t*>(lv_timer_get_user_data(timer)));
}

// The layer describes the whole frame, while clip_area limits drawing to the dirty area. The area
// must lie within the display, which lv_display_invalidate_area ensures by clipping, because the
// rows are cleared without a bounds check.
void render_area(lv_display_t* d, const lv_area_t* area) {
    lv_layer_t layer{};
    layer.disp = d;
    layer.buf = d->buf;
    layer.color_format = d->color_format;
    // Rows follow each other without padding: 320 pixels of RGB888 make a stride of 960 bytes.
    layer.stride = static_cast<uint32_t>(d->hor_res) * lv_color_format_get_size(d->color_format);
    lv_area_set(&layer.buf_area, 0, 0, d->hor_res - 1, d->ver_res - 1);
    layer.clip_area = *area;
    layer.opa = LV_OPA_COVER;
    // What lies under everything: black, as an unlit panel.
    uint32_t bpp = lv_color_format_get_size(d->color_format);
    for (int32_t y = area->y1; y <= area->y2; y++) {
        memset(d->buf + static_cast<uint32_t>(y) * layer.stride +
                   static_cast<uint32_t>(area->x1) * bpp,
               0, static_cast<size_t>(lv_area_get_width(area)) * bpp);
    }
    // Painted from back to front, so each root covers the ones before it; a root that could not be
    // created is skipped.
    lv_obj_t* order[] = {d->bottom_layer, d->screen_active, d->top_layer, d->sys_layer};
    for (lv_obj_t* root : order) {
        if (root != nullptr) {
            graphics::render_obj(&layer, root);
        }
    }
}

} // namespace

namespace graphics {

// Only the screen at the top of the object's tree is asked for its display.
lv_display_t* display_of(const lv_obj_t* obj) {
    return obj != nullptr ? lv_obj_get_screen(obj)->disp : nullptr;
}

void display_send_event(lv_display_t* disp, lv_event_code_t code, void* param) {
    if (disp == nullptr) {
        return;
    }
    lv_event_t e{};
    e.current_target = disp;
    e.original_target = disp;
    e.code = code;
    e.param = param;
    // Callbacks run in the order they were added. The count and the array are read again each
    // round, so a callback added by another one during the event is reached too.
    for (uint32_t i = 0; i < disp->event_cnt; i++) {
        if (disp->events[i].filter == LV_EVENT_ALL || disp->events[i].filter == code) {
            e.user_data = disp->events[i].user_data;
            disp->events[i].cb(&e);
        }
    }
}

// Draws an object, then its children, then its post-draw parts. The clip area, opacity and blend
// mode are passed down in the shared layer, so each call that changes them puts them back before
// returning; otherwise they would leak into the next sibling.
void render_obj(lv_layer_t* layer, lv_obj_t* obj) {
    // Returning here leaves out the whole subtree, not just the object.
    if ((obj->flags & LV_OBJ_FLAG_HIDDEN) != 0) {
        return;
    }
    lv_area_t saved_clip = layer->clip_area;
    lv_opa_t saved_opa = layer->opa;
    lv_area_t own;   // where its children are drawn
    lv_area_t drawn; // where it draws itself, with its outline
    bool inside = lv_area_intersect(&own, &saved_clip, &obj->coords);
    lv_area_t draw_area = draw_area_of(obj);
    bool visible = lv_area_intersect(&drawn, &saved_clip, &draw_area);
    bool overflow = (obj->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) != 0;
    // An object out of the clip area can still have visible children if it lets them overflow, so
    // only the other case ends here.
    if (!visible && !overflow) {
        return;
    }
    lv_blend_mode_t saved_mode = layer->blend_mode;
    // Opacities multiply down the tree, rounded to nearest: a parent at 200 and a child at 200
    // give (40000 + 127) / 255 = 157.
    layer->opa =
        static_cast<lv_opa_t>((saved_opa * lv_obj_get_style_opa(obj, LV_PART_MAIN) + 127) / 255);
    // Unlike the opacity, the blend mode is not combined with the parent's; each object sets its
    // own.
    layer->blend_mode = lv_obj_get_style_blend_mode(obj, LV_PART_MAIN);
    if (visible) {
        layer->clip_area = drawn;
        lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_BEGIN, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_END, layer);
    }
    // Children are clipped to their parent unless it lets them overflow.
    layer->clip_area = overflow ? saved_clip : own;
    // Later children are drawn over earlier ones. own is used as the clip only when inside is
    // true, as the condition ensures.
    for (uint32_t i = 0; i < obj->child_cnt && (inside || overflow); i++) {
        render_obj(layer, obj->children[i]);
    }
    if (visible) {
        // The children were drawn with another clip area, so the object's own is set again for
        // what it draws on top of them.
        layer->clip_area = drawn;
        lv_obj_send_event(obj, LV_EVENT_DRAW_POST_BEGIN, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_POST, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_POST_END, layer);
    }
    layer->clip_area = saved_clip;
    layer->opa = saved_opa;
    layer->blend_mode = saved_mode;
}

void draw_thread_start() {
    if (draw_unit.running) {
        return;
    }
    // Starting from a cleared struct also drops the exit flag of an earlier stop, which would end
    // the new thread at once.
    draw_unit = DrawUnit{};
    lv_thread_sync_init(&draw_unit.work);
    lv_thread_sync_init(&draw_unit.done);
    draw_unit.running = true; // before the thread runs: it may end at once
    if (lv_thread_init(&draw_unit.thread, LV_DRAW_THREAD_NAME, LV_DRAW_THREAD_PRIO,
                       draw_thread_body, LV_DRAW_THREAD_STACK_SIZE, &draw_unit) != LV_RESULT_OK) {
        draw_unit.running = false;
    }
}

void draw_thread_stop() {
    if (!draw_unit.running) {
        return;
    }
    // The thread ends by itself (threads are not deleted from outside).
    draw_unit.exit = true;
    // exit is set before this signal, so the woken thread leaves its loop instead of rendering.
    lv_thread_sync_signal(&draw_unit.work);
    lv_thread_sync_wait(&draw_unit.done);
    lv_thread_sync_delete(&draw_unit.work);
    lv_thread_sync_delete(&draw_unit.done);
}

bool draw_thread_running() {
    return draw_unit.running;
}

void displays_deinit() {
    // Each deletion unlinks the head of the list, which moves displays on until it is null.
    while (displays != nullptr) {
        lv_display_delete(displays);
    }
}

} // namespace graphics

extern "C" {

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    // Zeroed memory leaves the buffer, callbacks, theme and event list unset, and the refresh
    // checks for a missing buffer or flush callback.
    auto* d = static_cast<lv_display_t*>(lv_malloc_zeroed(sizeof(lv_display_t)));
    if (d == nullptr) {
        return nullptr;
    }
    d->hor_res = hor_res;
    d->ver_res = ver_res;
    d->color_format = LV_COLOR_FORMAT_RGB888;
    d->next = displays;
    displays = d;
    if (default_display == nullptr) {
        default_display = d;
    }
    d->bottom_layer = create_layer(d);
    // The same switch of default as in create_layer, but this screen keeps its styles and its
    // input flags.
    lv_display_t* saved = default_display;
    default_display = d;
    d->screen_active = lv_obj_create(nullptr);
    default_display = saved;
    d->top_layer = create_layer(d);
    d->sys_layer = create_layer(d);
    // The display is the timer's user data, which refr_timer_cb passes to lv_refr_now.
    d->refr_timer = lv_timer_create(refr_timer_cb, LV_DEF_REFR_PERIOD, d);
    lv_display_invalidate_area(d, nullptr);
    return d;
}

void lv_display_delete(lv_display_t* disp) {
    // Relies on lv_obj_delete taking the screen off this list and lowering screen_cnt. The layers
    // are screens as well, and all of them go while the display still exists.
    while (disp->screen_cnt > 0) {
        lv_obj_delete(disp->screens[disp->screen_cnt - 1]);
    }
    lv_free(disp->screens);
    lv_free(disp->events);
    lv_timer_delete(disp->refr_timer);
    // p points at the link that leads to the display, so the head and a later entry are unlinked
    // in the same way.
    for (lv_display_t** p = &displays; *p != nullptr; p = &(*p)->next) {
        if (*p == disp) {
            *p = disp->next;
            break;
        }
    }
    // The newest remaining display takes over, or null if this was the last.
    if (default_display == disp) {
        default_display = displays;
    }
    lv_free(disp);
}

void lv_display_set_default(lv_display_t* disp) {
    default_display = disp;
}

lv_display_t* lv_display_get_default(void) {
    return default_display;
}

lv_display_t* lv_display_get_next(lv_display_t* disp) {
    // Null starts the walk at the head; null is also returned after the last display.
    return disp == nullptr ? displays : disp->next;
}

int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) {
    return disp->hor_res;
}

int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) {
    return disp->ver_res;
}

void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t cf) {
    disp->color_format = cf;
    lv_display_invalidate_area(disp, nullptr);
}

lv_color_format_t lv_display_get_color_format(lv_display_t* disp) {
    return disp->color_format;
}

void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode) {
    // A 320 x 240 RGB888 display needs 320 * 240 * 3 = 230400 bytes.
    uint32_t frame = static_cast<uint32_t>(disp->hor_res * disp->ver_res) *
                     lv_color_format_get_size(disp->color_format);
    // A refused call changes nothing, so a buffer set earlier stays in use.
    if (render_mode != LV_DISPLAY_RENDER_MODE_DIRECT || buf2 != nullptr || buf_size < frame ||
        frame == 0) {
        LV_LOG_ERROR("only one full-frame buffer in direct render mode is supported");
        return;
    }
    disp->buf = static_cast<uint8_t*>(buf1);
    disp->buf_size = buf_size;
    // The new buffer does not hold the current picture yet, so all of it has to be rendered.
    lv_display_invalidate_area(disp, nullptr);
}

void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb) {
    disp->flush_cb = flush_cb;
}

void lv_display_set_flush_wait_cb(lv_display_t* disp, lv_display_flush_wait_cb_t wait_cb) {
    disp->flush_wait_cb = wait_cb;
}

void lv_display_flush_ready(lv_display_t* disp) {
    // Ends the wait in lv_refr_now; it may be called from within the flush callback or later, when
    // the transfer is done.
    disp->flushing = false;
}

bool lv_display_flush_is_last(lv_display_t* disp) {
    // Set before each flush callback, so that the callback can tell when the frame is complete.
    return disp->flushing_last;
}

void lv_display_set_user_data(lv_display_t* disp, void* user_data) {
    disp->user_data = user_data;
}

void* lv_display_get_user_data(lv_display_t* disp) {
    return disp->user_data;
}

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* theme) {
    disp->theme = theme;
}

lv_theme_t* lv_display_get_theme(lv_display_t* disp) {
    return disp->theme;
}

void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t cb, lv_event_code_t filter,
                             void* user_data) {
    auto* grown = static_cast<lv_obj_event_link_t*>(
        lv_realloc(disp->events, (disp->event_cnt + 1) * sizeof(lv_obj_event_link_t)));
    // On failure the old array remains valid and in place, and the new callback is simply not
    // added.
    if (grown == nullptr) {
        return;
    }
    disp->events = grown;
    disp->events[disp->event_cnt++] = lv_obj_event_link_t{cb, filter, user_data};
}

lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) {
    return disp->screen_active;
}

lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) {
    return disp->top_layer;
}

lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) {
    return disp->sys_layer;
}

lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) {
    return disp->bottom_layer;
}

// The display is the screen's own, not the default one. The screen shown before is not deleted and
// can be loaded again.
void lv_screen_load(lv_obj_t* screen) {
    lv_display_t* d = graphics::display_of(screen);
    d->screen_active = screen;
    lv_display_invalidate_area(d, nullptr);
}

lv_obj_t* lv_screen_active(void) {
    return default_display != nullptr ? default_display->screen_active : nullptr;
}

lv_obj_t* lv_layer_top(void) {
    return default_display != nullptr ? default_display->top_layer : nullptr;
}

lv_obj_t* lv_layer_sys(void) {
    return default_display != nullptr ? default_display->sys_layer : nullptr;
}

lv_obj_t* lv_layer_bottom(void) {
    return default_display != nullptr ? default_display->bottom_layer : nullptr;
}

lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp) {
    return disp->refr_timer;
}

// Keeps the dirty list free of overlaps, so that a refresh renders no pixel twice, and every entry
// within the display.
void lv_display_invalidate_area(lv_display_t* d, const lv_area_t* area) {
    lv_area_t screen{0, 0, d->hor_res - 1, d->ver_res - 1};
    lv_area_t a;
    if (area == nullptr) {
        // The whole display covers whatever was listed, so it replaces the list.
        d->dirty[0] = screen;
        d->dirty_cnt = 1;
        return;
    }
    if (!lv_area_intersect(&a, area, &screen)) {
        return;
    }
    for (uint32_t i = 0; i < d->dirty_cnt; i++) {
        if (lv_area_is_in(&a, &d->dirty[i], 0)) {
            return;
        }
    }
    // Areas that overlap are joined; a full list becomes one joined area.
    for (uint32_t i = 0; i < d->dirty_cnt;) {
        lv_area_t common;
        if (lv_area_intersect(&common, &a, &d->dirty[i])) {
            lv_area_join(&a, &a, &d->dirty[i]);
            // The last entry fills the gap, since the order of the list does not matter.
            d->dirty[i] = d->dirty[--d->dirty_cnt];
            // The grown area can touch entries already passed. With (0,0)-(4,4) and (0,8)-(9,9)
            // listed, a new (8,0)-(9,9) misses the first, but joined with the second it becomes
            // (0,0)-(9,9) and covers it.
            i = 0;
        } else {
            i++;
        }
    }
    if (d->dirty_cnt == LV_GRAPHICS_MAX_DIRTY) {
        for (uint32_t i = 0; i < d->dirty_cnt; i++) {
            lv_area_join(&a, &a, &d->dirty[i]);
        }
        d->dirty_cnt = 0;
    }
    // There is room for this entry, as a full list was emptied just above.
    d->dirty[d->dirty_cnt++] = a;
}

// Null refreshes every display in turn.
void lv_refr_now(lv_display_t* d) {
    if (d == nullptr) {
        for (lv_display_t* each = displays; each != nullptr; each = each->next) {
            lv_refr_now(each);
        }
        return;
    }
    graphics::display_send_event(d, LV_EVENT_REFR_START, nullptr);
    if (d->screen_active != nullptr) {
        // Done before dirty_cnt is looked at, because moving objects can mark more areas dirty.
        lv_obj_update_layout(d->screen_active);
    }
    if (d->buf == nullptr || d->dirty_cnt == 0) {
        d->dirty_cnt = 0;
        return;
    }
    lv_area_t areas[LV_GRAPHICS_MAX_DIRTY];
    uint32_t n = d->dirty_cnt;
    // Working on a copy with the list already emptied, areas invalidated by callbacks during
    // rendering are kept for the next refresh.
    memcpy(areas, d->dirty, n * sizeof(lv_area_t));
    d->dirty_cnt = 0;
    graphics::display_send_event(d, LV_EVENT_RENDER_START, nullptr);
    for (uint32_t i = 0; i < n; i++) {
        dispatch_area(d, &areas[i]);
    }
    graphics::display_send_event(d, LV_EVENT_RENDER_READY, nullptr);
    // In direct mode the buffer is the frame: each rendered area is flushed from it.
    for (uint32_t i = 0; i < n && d->flush_cb != nullptr; i++) {
        // Set before the callback, which may call lv_display_flush_ready itself before it returns.
        d->flushing = true;
        d->flushing_last = i + 1 == n;
        graphics::display_send_event(d, LV_EVENT_FLUSH_START, &areas[i]);
        d->flush_cb(d, &areas[i], d->buf);
        // Repeats until the flush is reported ready. Without a wait callback there is no waiting,
        // and the flush counts as done when flush_cb returns.
        while (d->flushing && d->flush_wait_cb != nullptr) {
            d->flush_wait_cb(d);
        }
        d->flushing = false;
        graphics::display_send_event(d, LV_EVENT_FLUSH_FINISH, &areas[i]);
    }
    graphics::display_send_event(d, LV_EVENT_REFR_READY, nullptr);
}

} // extern "C"
