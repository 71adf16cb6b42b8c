// Colours, areas, memory, the tick, the log and timers.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "image_pixels.h"
#include "internal.h"

namespace {

bool initialized;
lv_tick_get_cb_t tick_cb;
lv_delay_cb_t delay_cb;
lv_log_print_g_cb_t log_cb;
// Head of a singly linked list. lv_timer_create pushes at the front, so the newest timer is the
// first one the walk in run_due_timers meets.
lv_timer_t* timers;
// The timer whose callback runs; cleared when that callback deletes it.
lv_timer_t* running;
// Tick at which lv_timer_periodic_handler last started a run. Direct calls to lv_timer_handler
// leave it alone.
uint32_t periodic_last;
lv_mutex_t global_lock;

uint32_t run_due_timers();

} // namespace

extern "C" {

lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) {
    // The members are stored blue first, so the arguments are reversed here.
    return lv_color_t{b, g, r};
}

lv_color_t lv_color_hex(uint32_t rgb) {
    // The casts keep the low eight bits of each shift: 0x112233 gives red 0x11, green 0x22 and
    // blue 0x33. Bits above 24 are dropped.
    return lv_color_make(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                         static_cast<uint8_t>(rgb));
}

lv_color_t lv_color_black(void) {
    return lv_color_make(0, 0, 0);
}

lv_color_t lv_color_white(void) {
    return lv_color_make(255, 255, 255);
}

uint8_t lv_color_luminance(lv_color_t c) {
    // The weights add up to 256, so the shift by 8 brings the sum back to 0..255: white gives 255
    // * 256 >> 8 = 255.
    return static_cast<uint8_t>((c.red * 77u + c.green * 150u + c.blue * 29u) >> 8);
}

// Bytes per pixel. Formats outside the cases give 0, so a caller has to rule that out before
// dividing by the result.
uint8_t lv_color_format_get_size(lv_color_format_t cf) {
    switch (cf) {
    case LV_COLOR_FORMAT_L8:
    case LV_COLOR_FORMAT_A8:
        return 1;
    case LV_COLOR_FORMAT_RGB888:
        return 3;
    default:
        return 0;
    }
}

void lv_area_set(lv_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    *a = lv_area_t{x1, y1, x2, y2};
}

int32_t lv_area_get_width(const lv_area_t* a) {
    // Both edges belong to the area, hence the + 1: x1 = 0 and x2 = 9 make a width of 10.
    return a->x2 - a->x1 + 1;
}

int32_t lv_area_get_height(const lv_area_t* a) {
    return a->y2 - a->y1 + 1;
}

// Takes the larger of the starts and the smaller of the ends. r is written even when the result is
// false, and then holds an inverted area: columns 0..4 and 5..9 give x1 = 5, x2 = 4. The result is
// built in a local first, so r may be the same object as a or b.
bool lv_area_intersect(lv_area_t* r, const lv_area_t* a, const lv_area_t* b) {
    lv_area_t out{a->x1 > b->x1 ? a->x1 : b->x1, a->y1 > b->y1 ? a->y1 : b->y1,
                  a->x2 < b->x2 ? a->x2 : b->x2, a->y2 < b->y2 ? a->y2 : b->y2};
    *r = out;
    return out.x1 <= out.x2 && out.y1 <= out.y2;
}

// The bounding box of both areas, including any gap between them. As in lv_area_intersect, the
// local copy lets r alias an input.
void lv_area_join(lv_area_t* r, const lv_area_t* a, const lv_area_t* b) {
    lv_area_t out{a->x1 < b->x1 ? a->x1 : b->x1, a->y1 < b->y1 ? a->y1 : b->y1,
                  a->x2 > b->x2 ? a->x2 : b->x2, a->y2 > b->y2 ? a->y2 : b->y2};
    *r = out;
}

bool lv_area_is_in(const lv_area_t* in, const lv_area_t* out, int32_t radius) {
    (void)radius; // corners are not excluded
    return in->x1 >= out->x1 && in->y1 >= out->y1 && in->x2 <= out->x2 && in->y2 <= out->y2;
}

int32_t lv_pct(int32_t x) {
    // Negative percentages are folded above LV_PCT_POS_MAX to keep the coded value positive: -20
    // is stored as LV_PCT_POS_MAX + 20, and lv_coord_get_pct turns it back into -20.
    return LV_COORD_SET_SPEC(x < 0 ? LV_PCT_POS_MAX - x : x);
}

bool lv_coord_is_pct(int32_t x) {
    // Special values are positive with the type bit set; negative coordinates are plain.
    return x > 0 && (x & LV_COORD_TYPE_SPEC) != 0 && x != LV_SIZE_CONTENT &&
           (x & ~LV_COORD_TYPE_SPEC) <= 2 * LV_PCT_POS_MAX;
}

// Expects a value for which lv_coord_is_pct holds; a plain coordinate is not rejected here.
int32_t lv_coord_get_pct(int32_t x) {
    int32_t v = x & ~LV_COORD_TYPE_SPEC;
    return v > LV_PCT_POS_MAX ? LV_PCT_POS_MAX - v : v;
}

void* lv_malloc(size_t size) {
    // A request for 0 bytes becomes 1, because the C library's malloc(0) may return null, which
    // callers would take for a failed allocation.
    return lv_malloc_core(size == 0 ? 1 : size);
}

void* lv_malloc_zeroed(size_t size) {
    void* p = lv_malloc(size);
    if (p != nullptr) {
        // Clears the requested size, so for a request of 0 the single byte obtained stays unset.
        memset(p, 0, size);
    }
    return p;
}

void* lv_realloc(void* memory, size_t size) {
    // Size 0 is raised to 1 here too, so shrinking to nothing still yields a block that the caller
    // owns and must free.
    return lv_realloc_core(memory, size == 0 ? 1 : size);
}

void lv_free(void* memory) {
    // Null stops here and never reaches the hook, so owners can free fields that were never
    // allocated.
    if (memory != nullptr) {
        lv_free_core(memory);
    }
}

void lv_tick_set_cb(lv_tick_get_cb_t cb) {
    tick_cb = cb;
}

void lv_delay_set_cb(lv_delay_cb_t cb) {
    delay_cb = cb;
}

uint32_t lv_tick_get(void) {
    // Without a callback the time stands still at 0, so a timer with a non-zero period does not
    // come due.
    return tick_cb != nullptr ? tick_cb() : 0;
}

uint32_t lv_tick_elaps(uint32_t prev_tick) {
    // For example, from 0xFFFFFFF0 to 0x10 gives 0x20, that is 32 ticks.
    return lv_tick_get() - prev_tick; // unsigned arithmetic handles the wrap
}

void lv_delay_ms(uint32_t ms) {
    // With no callback registered the delay returns at once.
    if (delay_cb != nullptr) {
        delay_cb(ms);
    }
}

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) {
    log_cb = print_cb;
}

void lv_log_add(lv_log_level_t level, const char* file, int line, const char* func,
                const char* format, ...) {
    (void)file;
    (void)line;
    // Leaves before any formatting, so logging costs little while no callback is registered.
    if (log_cb == nullptr) {
        return;
    }
    static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    char buf[192];
    // A level outside 0..4 is labelled "User" rather than used as an index.
    int n = snprintf(buf, sizeof buf, "[%s] %s: ", names[level < 0 || level > 4 ? 4 : level], func);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
        n = 0;
    }
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
    vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    size_t len = strlen(buf); // at most sizeof buf - 2: room for the line end
    buf[len] = '\n';
    buf[len + 1] = 0;
    log_cb(level, buf);
}

void lv_init(void) {
    // Repeated calls do nothing until lv_deinit clears the flag.
    if (initialized) {
        return;
    }
    initialized = true;
    periodic_last = lv_tick_get();
    lv_mutex_init(&global_lock);
    graphics::anim_init();
    graphics::draw_thread_start();
    graphics::images_init();
}

// Undoes lv_init and also drops displays, timers and file systems. The draw thread stops before
// the displays go. The tick, delay and log callbacks stay registered for a later lv_init.
void lv_deinit(void) {
    graphics::draw_thread_stop();
    graphics::displays_deinit();
    graphics::anim_deinit();
    graphics::timers_deinit();
    graphics::fs_deinit();
    graphics::images_deinit();
    lv_mutex_delete(&global_lock);
    initialized = false;
}

lv_result_t lv_lock(void) {
    return lv_mutex_lock(&global_lock);
}

lv_result_t lv_lock_isr(void) {
    return lv_mutex_lock_isr(&global_lock);
}

void lv_unlock(void) {
    lv_mutex_unlock(&global_lock);
}

bool lv_is_initialized(void) {
    return initialized;
}

lv_timer_t* lv_timer_create(lv_timer_cb_t cb, uint32_t period, void* user_data) {
    auto* t = static_cast<lv_timer_t*>(lv_malloc_zeroed(sizeof(lv_timer_t)));
    if (t == nullptr) {
        return nullptr;
    }
    t->cb = cb;
    t->period = period;
    t->user_data = user_data;
    // -1 means no limit: run_due_timers only counts down values above 0 and only deletes at 0.
    t->repeat_count = -1;
    t->last_run = lv_tick_get();
    t->next = timers;
    timers = t;
    return t;
}

void lv_timer_delete(lv_timer_t* timer) {
    // p points at the link that leads to the current timer, so the head is unlinked like any
    // other. The argument is only compared until it is found, which makes null or an unlisted
    // pointer a no-op.
    for (lv_timer_t** p = &timers; *p != nullptr; p = &(*p)->next) {
        if (*p == timer) {
            *p = timer->next;
            // Tells run_due_timers that the timer it is calling is gone and must not be touched
            // again.
            if (timer == running) {
                running = nullptr;
            }
            lv_free(timer);
            return;
        }
    }
}

void lv_timer_pause(lv_timer_t* timer) {
    timer->paused = true;
}

void lv_timer_resume(lv_timer_t* timer) {
    timer->paused = false;
}

void lv_timer_set_period(lv_timer_t* timer, uint32_t period) {
    timer->period = period;
}

void lv_timer_ready(lv_timer_t* timer) {
    // Moves the last run back by more than one period: at tick 1000 with period 100 it becomes
    // 899, and the elapsed 101 counts as due. A paused timer still waits for lv_timer_resume.
    timer->last_run = lv_tick_get() - timer->period - 1;
}

// With 3 the timer runs three more times and is then deleted. With 0 it is deleted after its next
// run, or after the current one if its own callback sets 0.
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) {
    timer->repeat_count = repeat_count;
}

void* lv_timer_get_user_data(lv_timer_t* timer) {
    return timer->user_data;
}

// Callbacks run with global_lock held. Returns the ticks until the next timer is due: 0 if one
// already is, UINT32_MAX if no unpaused timer exists.
uint32_t lv_timer_handler(void) {
    lv_lock();
    uint32_t next = run_due_timers();
    lv_unlock();
    return next;
}

void lv_timer_periodic_handler(void) {
    if (lv_tick_elaps(periodic_last) >= LV_DEF_REFR_PERIOD / 2) {
        // Taken before the run, so time spent in callbacks counts towards the next interval.
        periodic_last = lv_tick_get();
        lv_timer_handler();
    }
}

} // extern "C"

namespace {

uint32_t run_due_timers() {
    // Each due timer runs once per call; a callback may create or delete timers, so the walk
    // restarts from the head after every run and skips the timers that already ran.
    uint32_t now = lv_tick_get();
    // Bounds both the array and the runs in one call. Due timers left over keep their last_run, so
    // the second loop reports 0 for them and they can run in the next call.
    constexpr int kMaxRuns = 64;
    lv_timer_t* ran[kMaxRuns];
    int ran_cnt = 0;
    bool again = true;
    while (again && ran_cnt < kMaxRuns) {
        again = false;
        for (lv_timer_t* t = timers; t != nullptr; t = t->next) {
            bool done = false;
            for (int i = 0; i < ran_cnt; i++) {
                done = done || ran[i] == t;
            }
            if (done || t->paused || now - t->last_run < t->period) {
                continue;
            }
            ran[ran_cnt++] = t;
            // last_run and the count are updated before the callback, so changes the callback
            // makes through lv_timer_ready or lv_timer_set_repeat_count are not overwritten.
            t->last_run = now;
            if (t->repeat_count > 0) {
                t->repeat_count--;
            }
            running = t;
            if (t->cb != nullptr) {
                t->cb(t);
            }
            // The order of the test matters: running is null if the callback deleted t, and then t
            // must not be read.
            if (running != nullptr && t->repeat_count == 0) {
                lv_timer_delete(t);
            }
            running = nullptr;
            again = true;
            break;
        }
    }
    uint32_t next = UINT32_MAX;
    // Read again because the callbacks took time. A timer last run at 1000 with period 100 has 70
    // left at tick 1030.
    now = lv_tick_get();
    for (lv_timer_t* t = timers; t != nullptr; t = t->next) {
        if (t->paused) {
            continue;
        }
        uint32_t elapsed = now - t->last_run;
        uint32_t left = elapsed >= t->period ? 0 : t->period - elapsed;
        next = left < next ? left : next;
    }
    return next;
}

} // namespace

namespace graphics {

void timers_deinit() {
    while (timers != nullptr) {
        lv_timer_delete(timers);
    }
}

} // namespace graphics
