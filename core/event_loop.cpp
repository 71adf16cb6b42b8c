#include "core/event_loop.h"

#include <stdlib.h>

#include "FreeRTOS.h"
#include "core/check.h"
#include "core/event_loop_internal.h"
#include "core/kernel.h"
#include "core/log.h"
#include "stm32u5/core.h"
#include "task.h"

#define TAG "MavoEventLoop"

namespace mavo::event_loop {

void notify_thread(MavoThreadId thread_id, uint32_t bits) {
    auto task = static_cast<TaskHandle_t>(thread_id);
    if (stm32u5::core::in_exception()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(task, kNotificationIndex, bits, eSetBits, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(task, kNotificationIndex, bits, eSetBits);
    }
}

void check_owner(const MavoEventLoop* loop) {
    mavo_check(loop != nullptr);
    mavo_check(loop->thread_id == mavo_thread_get_current_id());
}

} // namespace mavo::event_loop

using namespace mavo::event_loop;

namespace {

MavoEventLoopEvent base_event(const MavoEventLoopItem* item) {
    return MavoEventLoopEvent(item->event & MavoEventLoopEventMask);
}

bool is_edge(const MavoEventLoopItem* item) {
    return (item->event & MavoEventLoopEventFlagEdge) != 0;
}

// Inside a critical section: queues the item once; returns the thread to wake.
MavoThreadId queue_item(MavoEventLoopItem* item) {
    mavo_check(item->owner != nullptr);
    if (!MavoEventLoopWaitingList::is_linked(item)) {
        item->owner->waiting_list.push_back(item);
    }
    return item->owner->thread_id;
}

void notify_item(MavoEventLoopItem* item) {
    MavoThreadId thread_id;
    {
        mavo::CriticalSection critical;
        thread_id = queue_item(item);
    }
    notify_thread(thread_id, MavoEventLoopFlagEvent);
}

MavoEventLoopItem*& link_slot(MavoEventLoopLink* link, MavoEventLoopEvent event) {
    if (event == MavoEventLoopEventIn) {
        return link->item_in;
    }
    if (event != MavoEventLoopEventOut) {
        mavo_crash();
    }
    return link->item_out;
}

// Takes the item out of the map, its object's link and the waiting list.
void detach(MavoEventLoop* loop, MavoEventLoopItem* item) {
    mavo_check(loop->tree.erase(item->object));
    mavo::CriticalSection critical;
    MavoEventLoopItem*& slot = link_slot(item->contract->get_link(item->object), base_event(item));
    mavo_check(slot == item);
    slot = nullptr;
    if (MavoEventLoopWaitingList::is_linked(item)) {
        loop->waiting_list.remove(item);
    }
}

void subscribe(MavoEventLoop* loop, MavoEventLoopObject* object,
               const MavoEventLoopContract* contract, MavoEventLoopEvent event,
               MavoEventLoopEventCallback callback, void* context) {
    check_owner(loop);
    mavo_check(object != nullptr && contract != nullptr && callback != nullptr);
    mavo_check(loop->tree.find(object) == nullptr);
    auto* item = static_cast<MavoEventLoopItem*>(calloc(1, sizeof(MavoEventLoopItem)));
    *item = MavoEventLoopItem{loop, event, object, contract, callback, context, {}};
    loop->tree.get_or_insert(object) = item;
    {
        mavo::CriticalSection critical;
        MavoEventLoopItem*& slot = link_slot(contract->get_link(object), base_event(item));
        mavo_check(slot == nullptr);
        slot = item;
    }
    if (!is_edge(item) && contract->get_level(object, base_event(item))) {
        notify_item(item);
    }
}

MavoEventLoopProcessStatus dispatch(MavoEventLoop* loop, MavoEventLoopItem* item) {
    loop->current_item = item;
    MavoEventLoopProcessStatus status = MavoEventLoopProcessStatusComplete;
    if (is_edge(item)) {
        item->callback(item->object, item->callback_context);
    } else if (item->contract->get_level(item->object, base_event(item))) {
        item->callback(item->object, item->callback_context);
        // An item released in its callback may have taken its object with it: no second look.
        if (item->owner != nullptr && item->contract->get_level(item->object, base_event(item))) {
            status = MavoEventLoopProcessStatusIncomplete;
        }
    }
    loop->current_item = nullptr;
    return item->owner == nullptr ? MavoEventLoopProcessStatusFreeLater : status;
}

// At most one waiting item per wake, so that busy objects interleave with everything else.
void process_waiting_item(MavoEventLoop* loop) {
    MavoEventLoopItem* item;
    {
        mavo::CriticalSection critical;
        item = loop->waiting_list.pop_front();
    }
    if (item == nullptr) {
        return;
    }
    if ((item->event & MavoEventLoopEventFlagOnce) != 0) {
        detach(loop, item);
        item->owner = nullptr;
    }
    switch (dispatch(loop, item)) {
    case MavoEventLoopProcessStatusComplete:
        break;
    case MavoEventLoopProcessStatusIncomplete:
        notify_item(item);
        break;
    case MavoEventLoopProcessStatusFreeLater:
        free(item);
        break;
    default:
        mavo_crash();
    }
    bool more;
    {
        mavo::CriticalSection critical;
        more = !loop->waiting_list.empty();
    }
    if (more) {
        notify_thread(loop->thread_id, MavoEventLoopFlagEvent);
    }
}

void run_pending_calls(MavoEventLoop* loop) {
    while (true) {
        MavoEventLoopPendingCall* call;
        {
            mavo::CriticalSection critical;
            call = loop->pending_queue.pop_front();
        }
        if (call == nullptr) {
            return;
        }
        call->callback(call->context);
        free(call);
    }
}

void process_custom_events(MavoEventLoop* loop) {
    uint32_t events;
    {
        mavo::CriticalSection critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    if (loop->custom.callback != nullptr) {
        loop->custom.callback(events, loop->custom.context);
    }
}

bool signal_callback(uint32_t signal, void*, void* context) {
    if (signal == MavoSignalExit) {
        mavo_event_loop_stop(static_cast<MavoEventLoop*>(context));
        return true;
    }
    return false;
}

void clear_notifications() {
    xTaskNotifyStateClearIndexed(nullptr, kNotificationIndex);
    ulTaskNotifyValueClearIndexed(nullptr, kNotificationIndex, 0xFFFFFFFFu);
}

} // namespace

extern "C" {

MavoEventLoop* mavo_event_loop_alloc(void) {
    MavoThread* thread = mavo_thread_get_current();
    mavo_check(thread != nullptr);
    auto* loop = static_cast<MavoEventLoop*>(calloc(1, sizeof(MavoEventLoop)));
    new (loop) MavoEventLoop{};
    loop->thread_id = mavo_thread_get_id(thread);
    loop->tree.set_allocator(mavo::runtime_allocator());
    clear_notifications();
    if (mavo_thread_get_signal_callback(thread) == nullptr) {
        mavo_thread_set_signal_callback(thread, signal_callback, loop);
    }
    return loop;
}

void mavo_event_loop_free(MavoEventLoop* loop) {
    check_owner(loop);
    mavo_check(loop->state == MavoEventLoopStateStopped);
    // Another loop of this thread may have installed the same function for itself.
    MavoThread* thread = mavo_thread_get_current();
    if (mavo_thread_get_signal_callback(thread) == signal_callback &&
        mavo_thread_get_signal_context(thread) == loop) {
        mavo_thread_set_signal_callback(thread, nullptr, nullptr);
    }
    timers_apply_queue(loop);
    mavo_check(loop->timer_list.empty());
    {
        mavo::CriticalSection critical;
        mavo_check(loop->waiting_list.empty());
    }
    // Dropped subscriptions leave their objects' links empty, so the objects stay usable.
    loop->tree.for_each([](MavoEventLoopObject* object, MavoEventLoopItem* item) {
        mavo::CriticalSection critical;
        link_slot(item->contract->get_link(object), base_event(item)) = nullptr;
        free(item);
    });
    loop->tree.clear();
    while (MavoEventLoopPendingCall* call = loop->pending_queue.pop_front()) {
        free(call);
    }
    uint32_t bits = 0;
    if (xTaskNotifyWaitIndexed(kNotificationIndex, 0, 0xFFFFFFFFu, &bits, 0) == pdTRUE &&
        bits != 0) {
        mavo_log_print_format(MavoLogLevelDebug, TAG, "Some events were not processed: 0x%lx",
                              (unsigned long)bits);
    }
    clear_notifications();
    free(loop);
}

void mavo_event_loop_run(MavoEventLoop* loop) {
    check_owner(loop);
    tick_reset(loop);
    loop->state = MavoEventLoopStateRunning;
    while (true) {
        uint32_t timer_wait = timers_wait_time(loop);
        uint32_t tick_wait = tick_wait_time(loop);
        uint32_t sleep = timer_wait < tick_wait ? timer_wait : tick_wait;
        uint32_t bits = 0;
        if (xTaskNotifyWaitIndexed(kNotificationIndex, 0, MavoEventLoopFlagAll, &bits, sleep) ==
            pdTRUE) {
            if ((bits & MavoEventLoopFlagStop) != 0) {
                // What came with the stop stays pending for the next run (or for free to log).
                if ((bits & ~MavoEventLoopFlagStop) != 0) {
                    notify_thread(loop->thread_id, bits & ~MavoEventLoopFlagStop);
                }
                loop->state = MavoEventLoopStateStopped;
                return;
            }
            if ((bits & MavoEventLoopFlagEvent) != 0) {
                process_waiting_item(loop);
            }
            if ((bits & MavoEventLoopFlagTimer) != 0) {
                timers_apply_queue(loop);
            }
            if ((bits & MavoEventLoopFlagPending) != 0) {
                run_pending_calls(loop);
            }
            if ((bits & MavoEventLoopFlagCustom) != 0) {
                process_custom_events(loop);
            }
        }
        if (!timers_process_expired(loop)) {
            tick_process(loop);
        }
    }
}

void mavo_event_loop_stop(MavoEventLoop* loop) {
    mavo_check(loop != nullptr);
    notify_thread(loop->thread_id, MavoEventLoopFlagStop);
}

void mavo_event_loop_subscribe_message_queue(MavoEventLoop* loop, MavoMessageQueue* queue,
                                             MavoEventLoopEvent event,
                                             MavoEventLoopEventCallback callback, void* context) {
    subscribe(loop, queue, &mavo_message_queue_event_loop_contract, event, callback, context);
}

void mavo_event_loop_subscribe_stream_buffer(MavoEventLoop* loop, MavoStreamBuffer* stream_buffer,
                                             MavoEventLoopEvent event,
                                             MavoEventLoopEventCallback callback, void* context) {
    subscribe(loop, stream_buffer, &mavo_stream_buffer_event_loop_contract, event, callback,
              context);
}

void mavo_event_loop_subscribe_semaphore(MavoEventLoop* loop, MavoSemaphore* semaphore,
                                         MavoEventLoopEvent event,
                                         MavoEventLoopEventCallback callback, void* context) {
    subscribe(loop, semaphore, &mavo_semaphore_event_loop_contract, event, callback, context);
}

void mavo_event_loop_unsubscribe(MavoEventLoop* loop, MavoEventLoopObject* object) {
    check_owner(loop);
    MavoEventLoopItem** found = loop->tree.find(object);
    mavo_check(found != nullptr);
    MavoEventLoopItem* item = *found;
    mavo_check(item->owner == loop);
    detach(loop, item);
    if (item == loop->current_item) {
        item->owner = nullptr; // released when its callback returns
    } else {
        free(item);
    }
}

void mavo_event_loop_link_notify(MavoEventLoopLink* link, MavoEventLoopEvent event) {
    mavo_check(link != nullptr);
    MavoThreadId thread_id = nullptr;
    {
        mavo::CriticalSection critical;
        MavoEventLoopItem* item = link_slot(link, event);
        if (item != nullptr) {
            thread_id = queue_item(item);
        }
    }
    if (thread_id != nullptr) {
        notify_thread(thread_id, MavoEventLoopFlagEvent);
    }
}

void mavo_event_loop_set_custom_event_callback(MavoEventLoop* loop,
                                               MavoEventLoopCustomCallback callback,
                                               void* context) {
    check_owner(loop);
    mavo_check(callback != nullptr);
    bool pending;
    {
        mavo::CriticalSection critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        pending = loop->custom.events != 0;
    }
    if (pending) {
        notify_thread(loop->thread_id, MavoEventLoopFlagCustom);
    }
}

void mavo_event_loop_set_custom_event(MavoEventLoop* loop, uint32_t events) {
    mavo_check(loop != nullptr);
    {
        mavo::CriticalSection critical;
        loop->custom.events |= events;
    }
    notify_thread(loop->thread_id, MavoEventLoopFlagCustom);
}

void mavo_event_loop_pend_callback(MavoEventLoop* loop, MavoEventLoopPendingCallback callback,
                                   void* context) {
    mavo_check(loop != nullptr && callback != nullptr);
    auto* call =
        static_cast<MavoEventLoopPendingCall*>(calloc(1, sizeof(MavoEventLoopPendingCall)));
    call->callback = callback;
    call->context = context;
    {
        mavo::CriticalSection critical;
        loop->pending_queue.push_back(call);
    }
    notify_thread(loop->thread_id, MavoEventLoopFlagPending);
}

} // extern "C"
