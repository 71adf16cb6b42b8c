// Animations: templates started as running copies, advanced by one timer on the tick, with
// delays, repeats, playback and the value paths.
#include <string.h>

#include "internal.h"

namespace {

// lv_anim_start and lv_anim_get hand out pointers to the anim inside the node, which stay valid
// until the node is freed.
struct AnimNode {
    lv_anim_t anim;
    AnimNode* next;
};

AnimNode* anims;
lv_timer_t* anim_timer;
bool list_changed; // a callback added or removed animations during a walk
// Flipped once per timer run. A node whose run_round equals it has had its turn in the current
// run, so a restarted walk passes over it.
uint8_t round_bit;

// Elapsed share of the run: 125 of 500 ms gives a quarter of LV_ANIM_RESOLUTION. A zero or
// negative duration counts as finished, which also avoids dividing by zero.
int32_t progress(const lv_anim_t* a) {
    if (a->duration <= 0) {
        return LV_ANIM_RESOLUTION;
    }
    int32_t t = a->act_time < 0 ? 0 : a->act_time > a->duration ? a->duration : a->act_time;
    return static_cast<int32_t>(static_cast<int64_t>(t) * LV_ANIM_RESOLUTION / a->duration);
}

// step may lie outside 0..LV_ANIM_RESOLUTION, as with the overshoot curve; the value then passes
// the start or the end. The 64-bit span keeps the subtraction from overflowing.
int32_t at_progress(const lv_anim_t* a, int32_t step) {
    int64_t span = static_cast<int64_t>(a->end_value) - a->start_value;
    return static_cast<int32_t>(a->start_value + (span * step) / LV_ANIM_RESOLUTION);
}

int32_t bezier_path(const lv_anim_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    return at_progress(a, lv_cubic_bezier(progress(a), x1, y1, x2, y2));
}

// current_value is stored before the callback runs because step compares the next value with it.
// custom_exec_cb wins when both callbacks are set.
void exec(lv_anim_t* a, int32_t value) {
    a->current_value = value;
    if (a->custom_exec_cb != nullptr) {
        a->custom_exec_cb(a, value);
    } else if (a->exec_cb != nullptr) {
        a->exec_cb(a->var, value);
    }
}

// The timer runs only while there are animations.
void list_change() {
    list_changed = true;
    if (anim_timer == nullptr) {
        return;
    }
    if (anims == nullptr) {
        lv_timer_pause(anim_timer);
    } else {
        lv_timer_resume(anim_timer);
    }
}

void unlink(AnimNode* node) {
    for (AnimNode** p = &anims; *p != nullptr; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            list_change();
            return;
        }
    }
}

void destroy(AnimNode* node) {
    // Unlinked first, so a deleted callback that searches, deletes or starts animations no longer
    // meets this node; freed last, so the callback can still read it.
    unlink(node);
    if (node->anim.deleted_cb != nullptr) {
        node->anim.deleted_cb(&node->anim);
    }
    lv_free(node);
}

void swap_direction(lv_anim_t* a) {
    int32_t v = a->start_value;
    a->start_value = a->end_value;
    a->end_value = v;
}

// One run of an animation has ended: play back, repeat or finish.
void run_ended(AnimNode* node) {
    lv_anim_t* a = &node->anim;
    bool playback = a->playback_duration != 0;
    // Playback swaps the two ends and the two durations in place. Going 0 to 100 in 500 ms with a
    // playback of 200 ms becomes 100 to 0 in 200 ms, with the 500 parked in playback_duration
    // until the way back ends.
    if (playback && a->playback_now == 0) {
        a->playback_now = 1;
        swap_direction(a);
        a->act_time = -static_cast<int32_t>(a->playback_delay);
        int32_t forward = a->duration;
        a->duration = static_cast<int32_t>(a->playback_duration);
        a->playback_duration = static_cast<uint32_t>(forward);
        return;
    }
    // Reached after the backward leg when there is playback, so forward and back together use up
    // one repeat.
    if (a->repeat_cnt != LV_ANIM_REPEAT_INFINITE && a->repeat_cnt > 0) {
        a->repeat_cnt--;
    }
    if (playback) { // back to the forward direction and duration
        a->playback_now = 0;
        swap_direction(a);
        int32_t back = a->duration;
        a->duration = static_cast<int32_t>(a->playback_duration);
        a->playback_duration = static_cast<uint32_t>(back);
    }
    if (a->repeat_cnt == 0) {
        // Out of the list before completed_cb, so that callback may start an animation for the
        // same variable without this one being found and deleted. The node is freed after both
        // callbacks.
        unlink(node);
        if (a->completed_cb != nullptr) {
            a->completed_cb(a);
        }
        if (a->deleted_cb != nullptr) {
            a->deleted_cb(a);
        }
        lv_free(node);
        return;
    }
    a->act_time = -static_cast<int32_t>(a->repeat_delay);
}

void step(AnimNode* node, uint32_t now) {
    lv_anim_t* a = &node->anim;
    // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t elapsed = now - a->last_timer_run;
    a->last_timer_run = now;
    int32_t before = a->act_time;
    a->act_time += static_cast<int32_t>(elapsed);
    if (a->act_time < 0) {
        return;
    }
    if (before < 0 && a->start_cb_called == 0) {
        a->start_cb_called = 1;
        if (a->start_cb != nullptr) {
            a->start_cb(a);
        }
        // The callback may have deleted this very animation, so a must not be touched again. If it
        // still exists, its value is applied in the next timer run.
        if (list_changed) {
            return;
        }
    }
    if (a->act_time > a->duration) {
        a->act_time = a->duration;
    }
    int32_t value = a->path_cb != nullptr ? a->path_cb(a) : lv_anim_path_linear(a);
    if (value != a->current_value) {
        exec(a, value);
    }
    // list_changed is tested first because exec may have freed the node. A run that reached its
    // end in such a step is closed by the next timer run.
    if (!list_changed && a->act_time >= a->duration) {
        run_ended(node);
    }
}

void anim_timer_cb(lv_timer_t* timer) {
    (void)timer;
    uint32_t now = lv_tick_get();
    round_bit ^= 1;
    AnimNode* node = anims;
    while (node != nullptr) {
        if (node->anim.run_round == round_bit) {
            node = node->next;
            continue;
        }
        // Marked before step, which may free the node. Animations started by callbacks carry the
        // current round_bit too and so wait for the next timer run.
        node->anim.run_round = round_bit;
        list_changed = false;
        // Saved while the node still exists; used only if the list stayed as it was, since a
        // callback could have freed that neighbour as well.
        AnimNode* next = node->next;
        step(node, now);
        // A callback changed the list: walk it again from the head (those done are marked).
        node = list_changed ? anims : next;
    }
}

} // namespace

namespace graphics {

void anim_init() {
    if (anim_timer == nullptr) {
        anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
        list_change();
    }
}

void anim_deinit() {
    // Goes before the timer is deleted, because removing an animation reaches list_change, which
    // pauses or resumes that timer.
    lv_anim_delete_all();
    lv_timer_delete(anim_timer);
    anim_timer = nullptr;
}

} // namespace graphics

extern "C" {

// Clears the whole template, so it has to come before the setters. Left as it is, a template runs
// once from 0 to 100 in 500 ms, linearly.
void lv_anim_init(lv_anim_t* a) {
    memset(a, 0, sizeof *a);
    a->duration = 500;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = 1;
}

void lv_anim_set_var(lv_anim_t* a, void* var) {
    a->var = var;
}

void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) {
    a->exec_cb = exec_cb;
}

void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb) {
    a->custom_exec_cb = exec_cb;
}

void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->current_value = start;
    a->end_value = end;
}

void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) {
    a->duration = static_cast<int32_t>(duration);
}

void lv_anim_set_time(lv_anim_t* a, uint32_t duration) {
    lv_anim_set_duration(a, duration);
}

// The delay is kept as a negative act_time: 300 becomes -300, and step adds the elapsed time until
// it reaches 0.
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) {
    a->act_time = -static_cast<int32_t>(delay);
}

void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) {
    a->path_cb = path_cb;
}

void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb) {
    a->start_cb = start_cb;
}

void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb) {
    a->completed_cb = completed_cb;
}

void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb) {
    a->deleted_cb = deleted_cb;
}

void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t get_value_cb) {
    a->get_value_cb = get_value_cb;
}

void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration) {
    a->playback_duration = duration;
}

void lv_anim_set_playback_time(lv_anim_t* a, uint32_t duration) {
    lv_anim_set_playback_duration(a, duration);
}

void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay) {
    a->playback_delay = delay;
}

// cnt is the total number of runs, not of extra ones: 3 plays three times, and 0 ends after one
// run just as 1 does.
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt) {
    a->repeat_cnt = cnt;
}

void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay) {
    a->repeat_delay = delay;
}

void lv_anim_set_early_apply(lv_anim_t* a, bool en) {
    a->early_apply = en ? 1 : 0;
}

void lv_anim_set_user_data(lv_anim_t* a, void* user_data) {
    a->user_data = user_data;
}

void* lv_anim_get_user_data(const lv_anim_t* a) {
    return a->user_data;
}

uint32_t lv_anim_get_delay(const lv_anim_t* a) {
    return a->act_time < 0 ? static_cast<uint32_t>(-a->act_time) : 0;
}

uint32_t lv_anim_get_time(const lv_anim_t* a) {
    return static_cast<uint32_t>(a->duration);
}

uint32_t lv_anim_get_repeat_count(const lv_anim_t* a) {
    return a->repeat_cnt;
}

lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    // Replaces a running animation of the same variable and exec_cb, calling its deleted_cb.
    // Without an exec_cb nothing is deleted, since a null one would match every animation of the
    // variable.
    if (a->exec_cb != nullptr) {
        lv_anim_delete(a->var, a->exec_cb);
    }
    auto* node = static_cast<AnimNode*>(lv_malloc(sizeof(AnimNode)));
    if (node == nullptr) {
        return nullptr;
    }
    node->anim = *a;
    lv_anim_t* run = &node->anim;
    run->run_round = round_bit; // first advanced by the next timer run
    run->last_timer_run = lv_tick_get();
    run->playback_now = 0;
    run->start_cb_called = 0;
    if (run->get_value_cb != nullptr) { // values relative to the current one
        // With a template of 0 to 50 and a present value of 30, the run goes from 30 to 80.
        int32_t now = run->get_value_cb(run);
        run->start_value += now;
        run->end_value += now;
    }
    run->current_value = run->start_value;
    node->next = anims;
    anims = node;
    list_change();
    if (run->early_apply != 0) {
        exec(run, run->start_value);
    }
    return run;
}

bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool found = false;
    AnimNode* node = anims;
    while (node != nullptr) {
        AnimNode* next = node->next;
        if (node->anim.var == var && (exec_cb == nullptr || node->anim.exec_cb == exec_cb)) {
            destroy(node);
            found = true;
            next = anims; // a deleted callback may have changed the list
        }
        node = next;
    }
    return found;
}

// Takes the head until the list is empty, so animations that deleted callbacks start meanwhile are
// deleted too.
void lv_anim_delete_all(void) {
    while (anims != nullptr) {
        destroy(anims);
    }
}

lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for (AnimNode* node = anims; node != nullptr; node = node->next) {
        if (node->anim.var == var && (exec_cb == nullptr || node->anim.exec_cb == exec_cb)) {
            return &node->anim;
        }
    }
    return nullptr;
}

uint16_t lv_anim_count_running(void) {
    uint16_t n = 0;
    for (AnimNode* node = anims; node != nullptr; node = node->next) {
        n++;
    }
    return n;
}

// speed is in units per second and the result in milliseconds: 0 to 100 at 200 gives 100 * 1000 /
// 200 = 500. A zero speed or distance gives 1.
uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end) {
    int64_t d = static_cast<int64_t>(end) - start;
    uint64_t dist = static_cast<uint64_t>(d < 0 ? -d : d);
    uint64_t t = speed == 0 ? 0 : dist * 1000 / speed;
    return t == 0 ? 1 : static_cast<uint32_t>(t);
}

int32_t lv_cubic_bezier(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    // The curve's parameter u (0..1024) whose x is t, by bisection (x grows with u).
    auto coord = [](int64_t u, int64_t p1, int64_t p2) {
        // The end points are fixed at 0 and 1024. Each product has three factors of u or v, scaled
        // by 1024 each, so the shift by 30 bits takes those scales off and leaves a coordinate.
        int64_t v = 1024 - u;
        return (3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u * 1024) >> 30;
    };
    if (t <= 0 || t >= 1024) {
        return t <= 0 ? 0 : 1024;
    }
    int64_t lo = 0;
    int64_t hi = 1024;
    // x(lo) < t <= x(hi) holds throughout, and ten halvings bring the gap from 1024 to 1.
    while (hi - lo > 1) {
        int64_t mid = (lo + hi) / 2;
        if (coord(mid, x1, x2) < t) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return static_cast<int32_t>(coord(hi, y1, y2));
}

// Divides by the duration directly; going through progress and at_progress would round twice.
int32_t lv_anim_path_linear(const lv_anim_t* a) {
    if (a->duration <= 0) {
        return a->end_value;
    }
    int32_t t = a->act_time < 0 ? 0 : a->act_time > a->duration ? a->duration : a->act_time;
    int64_t span = static_cast<int64_t>(a->end_value) - a->start_value;
    return static_cast<int32_t>(a->start_value + span * t / a->duration);
}

int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
    return bezier_path(a, 430, 0, 1024, 1024);
}

int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
    return bezier_path(a, 0, 0, 594, 1024);
}

int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
    return bezier_path(a, 430, 0, 594, 1024);
}

int32_t lv_anim_path_overshoot(const lv_anim_t* a) {
    return bezier_path(a, 348, 1600, 655, 1024); // past the end, then back
}

int32_t lv_anim_path_bounce(const lv_anim_t* a) {
    // Falls to the end value and bounces back twice, each bounce a quarter of the last.
    int32_t t = progress(a);
    // The three stretches of 563, 312 and 149 add up to 1024. At t = 719, u is 512 and hump 1024,
    // so p = 1024 - 256 = 768: the first bounce peaks a quarter away from the end value, the
    // second about a sixteenth.
    int32_t p;
    if (t < 563) {
        p = lv_cubic_bezier(t * 1024 / 563, 430, 0, 1024, 1024);
    } else if (t < 875) {
        int32_t u = (t - 563) * 1024 / 312; // up and down by a quarter
        int32_t hump = u < 512 ? u * 2 : (1024 - u) * 2;
        p = 1024 - hump / 4;
    } else {
        int32_t u = (t - 875) * 1024 / 149;
        int32_t hump = u < 512 ? u * 2 : (1024 - u) * 2;
        p = 1024 - hump / 16;
    }
    return at_progress(a, p);
}

int32_t lv_anim_path_step(const lv_anim_t* a) {
    return a->act_time >= a->duration ? a->end_value : a->start_value;
}

} // extern "C"
