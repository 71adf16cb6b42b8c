#include "core/event_loop_timer.h"

#include <stdlib.h>

#include "core/check.h"
#include "core/event_loop_internal.h"
#include "core/kernel.h"

using namespace mavo::event_loop;

namespace {

// Tick arithmetic is modulo 2^32, so deadlines survive the counter wrapping.
uint32_t remaining(uint32_t start, uint32_t interval, uint32_t now) {
    uint32_t elapsed = now - start;
    return interval > elapsed ? start + interval - now : 0;
}

uint32_t remaining(const MavoEventLoopTimer* timer, uint32_t now) {
    return remaining(timer->start_time, timer->interval, now);
}

void check_timer_owner(const MavoEventLoopTimer* timer) {
    mavo_check(timer != nullptr);
    check_owner(timer->owner);
}

// A periodic timer of no interval would have no next period (and the catch-up step divides
// by it), so it is refused where it is asked for.
void check_interval(const MavoEventLoopTimer* timer, uint32_t interval) {
    mavo_check(interval > 0 || !timer->periodic);
}

// Sorted by remaining time; among equals, the one scheduled earlier stays first.
void schedule(MavoEventLoop* loop, MavoEventLoopTimer* timer) {
    uint32_t now = mavo_get_tick();
    uint32_t mine = remaining(timer, now);
    MavoEventLoopTimer* at = loop->timer_list.back();
    while (at != nullptr && remaining(at, now) > mine) {
        at = MavoEventLoopTimerList::prev(at);
    }
    loop->timer_list.insert_after(at, timer);
}

// A new request replaces a pending one; nothing may follow a free.
void queue_request(MavoEventLoopTimer* timer, MavoEventLoopTimerRequest request) {
    MavoEventLoop* loop = timer->owner;
    if (timer->request != MavoEventLoopTimerRequestNone) {
        mavo_check(timer->request != MavoEventLoopTimerRequestFree);
        loop->timer_queue.remove(timer);
    }
    timer->request = request;
    loop->timer_queue.push_back(timer);
    notify_thread(loop->thread_id, MavoEventLoopFlagTimer);
}

} // namespace

namespace mavo::event_loop {

void timers_apply_queue(MavoEventLoop* loop) {
    while (MavoEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        if (timer->active) {
            loop->timer_list.remove(timer);
        }
        switch (timer->request) {
        case MavoEventLoopTimerRequestStart:
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = mavo_get_tick();
            timer->request = MavoEventLoopTimerRequestNone;
            schedule(loop, timer);
            break;
        case MavoEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = MavoEventLoopTimerRequestNone;
            break;
        case MavoEventLoopTimerRequestFree:
            free(timer);
            break;
        default:
            mavo_crash();
        }
    }
}

uint32_t timers_wait_time(MavoEventLoop* loop) {
    MavoEventLoopTimer* first = loop->timer_list.front();
    return first == nullptr ? kForever : remaining(first, mavo_get_tick());
}

uint32_t tick_wait_time(MavoEventLoop* loop) {
    const MavoEventLoopTick& tick = loop->tick;
    if (tick.callback == nullptr) {
        return kForever;
    }
    return remaining(tick.prev_time, tick.interval, mavo_get_tick());
}

bool timers_process_expired(MavoEventLoop* loop) {
    MavoEventLoopTimer* timer = loop->timer_list.front();
    if (timer == nullptr) {
        return false;
    }
    uint32_t elapsed = mavo_get_tick() - timer->start_time;
    if (elapsed < timer->interval || timer->request == MavoEventLoopTimerRequestStop ||
        timer->request == MavoEventLoopTimerRequestFree) {
        return false;
    }
    loop->timer_list.remove(timer);
    if (timer->periodic) {
        // Missed periods are skipped and the phase is kept.
        timer->start_time += elapsed / timer->interval * timer->interval;
        schedule(loop, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

void tick_process(MavoEventLoop* loop) {
    MavoEventLoopTick& tick = loop->tick;
    if (tick.callback == nullptr || mavo_get_tick() - tick.prev_time < tick.interval) {
        return;
    }
    tick.prev_time += tick.interval; // a late tick is followed by catch-up ticks
    tick.callback(tick.callback_context);
}

void tick_reset(MavoEventLoop* loop) {
    if (loop->tick.callback != nullptr) {
        loop->tick.prev_time = mavo_get_tick();
    }
}

} // namespace mavo::event_loop

extern "C" {

MavoEventLoopTimer* mavo_event_loop_timer_alloc(MavoEventLoop* loop,
                                                MavoEventLoopTimerCallback callback,
                                                MavoEventLoopTimerType type, void* context) {
    check_owner(loop);
    mavo_check(callback != nullptr);
    mavo_check(type <= MavoEventLoopTimerTypePeriodic);
    auto* timer = static_cast<MavoEventLoopTimer*>(calloc(1, sizeof(MavoEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == MavoEventLoopTimerTypePeriodic;
    return timer;
}

void mavo_event_loop_timer_free(MavoEventLoopTimer* timer) {
    check_timer_owner(timer);
    queue_request(timer, MavoEventLoopTimerRequestFree);
}

void mavo_event_loop_timer_start(MavoEventLoopTimer* timer, uint32_t interval) {
    check_timer_owner(timer);
    check_interval(timer, interval);
    timer->next_interval = interval;
    queue_request(timer, MavoEventLoopTimerRequestStart);
}

void mavo_event_loop_timer_restart(MavoEventLoopTimer* timer) {
    check_timer_owner(timer);
    check_interval(timer, timer->interval); // one never started has no interval yet
    timer->next_interval = timer->interval;
    queue_request(timer, MavoEventLoopTimerRequestStart);
}

void mavo_event_loop_timer_stop(MavoEventLoopTimer* timer) {
    check_timer_owner(timer);
    queue_request(timer, MavoEventLoopTimerRequestStop);
}

bool mavo_event_loop_timer_is_running(MavoEventLoopTimer* timer) {
    mavo_check(timer != nullptr);
    return timer->active;
}

uint32_t mavo_event_loop_timer_get_remaining_time(MavoEventLoopTimer* timer) {
    mavo_check(timer != nullptr);
    return remaining(timer, mavo_get_tick());
}

uint32_t mavo_event_loop_timer_get_interval(MavoEventLoopTimer* timer) {
    mavo_check(timer != nullptr);
    return timer->interval;
}

void mavo_event_loop_tick_set(MavoEventLoop* loop, uint32_t interval,
                              MavoEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    mavo_check(callback == nullptr || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = mavo_get_tick();
}

} // extern "C"
