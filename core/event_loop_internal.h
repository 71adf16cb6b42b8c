// The event loop's own structures, shared by the loop and its timers.
#pragma once

#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/hash_map.h"
#include "core/intrusive_list.h"
#include "core/thread.h"

struct MavoEventLoopItem {
    MavoEventLoop* owner; // null: release once its running callback returns
    MavoEventLoopEvent event;
    MavoEventLoopObject* object;
    const MavoEventLoopContract* contract;
    MavoEventLoopEventCallback callback;
    void* callback_context;
    mavo::ListLink<MavoEventLoopItem> waiting; // linked exactly while waiting
};

struct MavoEventLoopTimer {
    MavoEventLoop* owner;
    MavoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    mavo::ListLink<MavoEventLoopTimer> list;  // in timer_list while active
    mavo::ListLink<MavoEventLoopTimer> queue; // in timer_queue while a request is pending
    MavoEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

struct MavoEventLoopPendingCall {
    MavoEventLoopPendingCallback callback;
    void* context;
    mavo::ListLink<MavoEventLoopPendingCall> link;
};

struct MavoEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    MavoEventLoopTickCallback callback;
    void* callback_context;
};

struct MavoEventLoopCustom {
    uint32_t events;
    MavoEventLoopCustomCallback callback;
    void* context;
};

using MavoEventLoopItemMap = mavo::HashMap<MavoEventLoopObject*, MavoEventLoopItem*>;
using MavoEventLoopWaitingList =
    mavo::IntrusiveList<MavoEventLoopItem, &MavoEventLoopItem::waiting>;
using MavoEventLoopTimerList = mavo::IntrusiveList<MavoEventLoopTimer, &MavoEventLoopTimer::list>;
using MavoEventLoopTimerQueue = mavo::IntrusiveList<MavoEventLoopTimer, &MavoEventLoopTimer::queue>;
using MavoEventLoopPendingQueue =
    mavo::IntrusiveList<MavoEventLoopPendingCall, &MavoEventLoopPendingCall::link>;

struct MavoEventLoop {
    MavoThreadId thread_id;
    volatile MavoEventLoopState state;
    MavoEventLoopItem* volatile current_item;
    MavoEventLoopItemMap tree;               // object -> its subscription; owner only
    MavoEventLoopWaitingList waiting_list;   // shared with notifiers: critical sections
    MavoEventLoopTimerList timer_list;       // owner only
    MavoEventLoopTimerQueue timer_queue;     // owner only
    MavoEventLoopPendingQueue pending_queue; // shared with any thread: critical sections
    MavoEventLoopTick tick;
    MavoEventLoopCustom custom;
};

namespace mavo::event_loop {

constexpr uint32_t kNotificationIndex = 2;
constexpr uint32_t kForever = 0xFFFFFFFFu;

// Sets loop notification bits on the owner thread, from any context.
void notify_thread(MavoThreadId thread_id, uint32_t bits);
void check_owner(const MavoEventLoop* loop);

// Timers and tick (event_loop_timer.cpp).
void timers_apply_queue(MavoEventLoop* loop);
uint32_t timers_wait_time(MavoEventLoop* loop);
uint32_t tick_wait_time(MavoEventLoop* loop);
bool timers_process_expired(MavoEventLoop* loop);
void tick_process(MavoEventLoop* loop);
void tick_reset(MavoEventLoop* loop);

} // namespace mavo::event_loop
