// Timers and a periodic tick that run inside an event loop, in its thread, between its other
// callbacks. Start, restart, stop and free are queued and applied by the loop, so a callback
// may change any timer of its loop, the one that is firing included.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MavoEventLoopTimer MavoEventLoopTimer;
typedef void (*MavoEventLoopTimerCallback)(void* context);
typedef void (*MavoEventLoopTickCallback)(void* context);

typedef enum {
    MavoEventLoopTimerTypeOnce = 0,
    MavoEventLoopTimerTypePeriodic = 1,
} MavoEventLoopTimerType;

typedef enum {
    MavoEventLoopTimerRequestNone = 0,
    MavoEventLoopTimerRequestStart = 1,
    MavoEventLoopTimerRequestStop = 2,
    MavoEventLoopTimerRequestFree = 3,
} MavoEventLoopTimerRequest;

// All of these are for the loop's owner thread only.
MavoEventLoopTimer* mavo_event_loop_timer_alloc(MavoEventLoop* loop,
                                                MavoEventLoopTimerCallback callback,
                                                MavoEventLoopTimerType type, void* context);
void mavo_event_loop_timer_free(MavoEventLoopTimer* timer);
void mavo_event_loop_timer_start(MavoEventLoopTimer* timer, uint32_t interval);
void mavo_event_loop_timer_restart(MavoEventLoopTimer* timer);
void mavo_event_loop_timer_stop(MavoEventLoopTimer* timer);

// A queued start or stop shows only once the loop has applied it.
bool mavo_event_loop_timer_is_running(MavoEventLoopTimer* timer);
uint32_t mavo_event_loop_timer_get_remaining_time(MavoEventLoopTimer* timer);
uint32_t mavo_event_loop_timer_get_interval(MavoEventLoopTimer* timer);

// A null callback switches the tick off; otherwise `interval` must be non-zero.
void mavo_event_loop_tick_set(MavoEventLoop* loop, uint32_t interval,
                              MavoEventLoopTickCallback callback, void* context);

#ifdef __cplusplus
}
#endif
