// The event loop of a service thread. One thread owns one loop; the loop sleeps on the
// thread's task notification and runs, in that thread and one at a time, the callbacks of
// subscribed objects, its timers and tick, custom events and pending calls. Everything that
// changes the loop is done by its owner; stop and custom events may come from anywhere.
#pragma once

#include <stdint.h>

#include "core/event_loop_link.h"
#include "core/sync.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MavoEventLoop MavoEventLoop;

typedef enum {
    MavoEventLoopStateStopped = 0,
    MavoEventLoopStateRunning = 1,
} MavoEventLoopState;

// Bits on the owner thread's task notification index 2.
typedef enum {
    MavoEventLoopFlagEvent = 0x00000001,
    MavoEventLoopFlagStop = 0x00000002,
    MavoEventLoopFlagTimer = 0x00000004,
    MavoEventLoopFlagPending = 0x00000008,
    MavoEventLoopFlagCustom = 0x00000010,
    MavoEventLoopFlagAll = 0x0000001F,
} MavoEventLoopFlag;

typedef enum {
    MavoEventLoopProcessStatusComplete = 0,
    MavoEventLoopProcessStatusIncomplete = 1,
    MavoEventLoopProcessStatusFreeLater = 2,
} MavoEventLoopProcessStatus;

typedef void (*MavoEventLoopEventCallback)(MavoEventLoopObject* object, void* context);
typedef void (*MavoEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*MavoEventLoopPendingCallback)(void* context);

// In a runtime thread, which becomes the owner.
MavoEventLoop* mavo_event_loop_alloc(void);
// Owner only; the loop must be stopped, without timers and waiting items.
void mavo_event_loop_free(MavoEventLoop* loop);
// Owner only; returns after a stop request.
void mavo_event_loop_run(MavoEventLoop* loop);
// Any thread or interrupt.
void mavo_event_loop_stop(MavoEventLoop* loop);

// Owner only. Without MavoEventLoopEventFlagEdge a subscription is level-triggered: its
// callback is expected to consume, and runs again while the condition holds.
void mavo_event_loop_subscribe_message_queue(MavoEventLoop* loop, MavoMessageQueue* queue,
                                             MavoEventLoopEvent event,
                                             MavoEventLoopEventCallback callback, void* context);
void mavo_event_loop_subscribe_stream_buffer(MavoEventLoop* loop, MavoStreamBuffer* stream_buffer,
                                             MavoEventLoopEvent event,
                                             MavoEventLoopEventCallback callback, void* context);
void mavo_event_loop_subscribe_semaphore(MavoEventLoop* loop, MavoSemaphore* semaphore,
                                         MavoEventLoopEvent event,
                                         MavoEventLoopEventCallback callback, void* context);
// Owner only, also from inside any callback of this loop (its own included).
void mavo_event_loop_unsubscribe(MavoEventLoop* loop, MavoEventLoopObject* object);

// Owner only.
void mavo_event_loop_set_custom_event_callback(MavoEventLoop* loop,
                                               MavoEventLoopCustomCallback callback, void* context);
// Any thread or interrupt: the bits accumulate until the loop delivers them.
void mavo_event_loop_set_custom_event(MavoEventLoop* loop, uint32_t events);

// Any thread: runs `callback(context)` in the loop, after earlier pending calls.
void mavo_event_loop_pend_callback(MavoEventLoop* loop, MavoEventLoopPendingCallback callback,
                                   void* context);

#ifdef __cplusplus
}
#endif
