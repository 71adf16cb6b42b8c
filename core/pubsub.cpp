#include "core/pubsub.h"

#include <stdlib.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/sync.h"

struct MavoPubSubSubscription {
    MavoPubSubCallback callback;
    void* callback_context;
};

namespace {

struct SubscriptionNode {
    MavoPubSubSubscription subscription; // first: its address is the handle
    SubscriptionNode* next;
};

constexpr uint32_t kStateAcquireTimeoutMs = 5000;

void lock(MavoMutex* mutex) {
    mavo_check(mavo_mutex_acquire(mutex, MavoWaitForever) == MavoStatusOk);
}
void unlock(MavoMutex* mutex) {
    mavo_check(mavo_mutex_release(mutex) == MavoStatusOk);
}

} // namespace

struct MavoPubSub {
    SubscriptionNode* items; // newest first
    MavoMutex* mutex;
};

struct MavoStateSub {
    MavoState* state;
    MavoStateCallback callback;
    void* context;
    MavoStateSub* next;
};

struct alignas(8) MavoState {
    MavoMutex* mutex;
    MavoStateSub* sub_list;
    size_t item_size;
    uint8_t* item() { return reinterpret_cast<uint8_t*>(this + 1); }
};

extern "C" {

MavoPubSub* mavo_pubsub_alloc(void) {
    auto* pubsub = static_cast<MavoPubSub*>(calloc(1, sizeof(MavoPubSub)));
    pubsub->mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
    return pubsub;
}

MavoPubSubSubscription* mavo_pubsub_subscribe(MavoPubSub* pubsub, MavoPubSubCallback callback,
                                              void* callback_context) {
    mavo_check(pubsub != nullptr && callback != nullptr);
    auto* node = static_cast<SubscriptionNode*>(calloc(1, sizeof(SubscriptionNode)));
    node->subscription = {callback, callback_context};
    lock(pubsub->mutex);
    node->next = pubsub->items;
    pubsub->items = node;
    unlock(pubsub->mutex);
    return &node->subscription;
}

void mavo_pubsub_unsubscribe(MavoPubSub* pubsub, MavoPubSubSubscription* subscription) {
    mavo_assert(pubsub != nullptr && subscription != nullptr);
    SubscriptionNode* removed = nullptr;
    lock(pubsub->mutex);
    for (SubscriptionNode** link = &pubsub->items; *link != nullptr; link = &(*link)->next) {
        if (&(*link)->subscription == subscription) {
            removed = *link;
            *link = removed->next;
            break;
        }
    }
    unlock(pubsub->mutex);
    mavo_check(removed != nullptr);
    free(removed);
}

void mavo_pubsub_publish(MavoPubSub* pubsub, void* message) {
    mavo_check(pubsub != nullptr);
    lock(pubsub->mutex);
    for (SubscriptionNode* node = pubsub->items; node != nullptr; node = node->next) {
        node->subscription.callback(message, node->subscription.callback_context);
    }
    unlock(pubsub->mutex);
}

MavoState* mavo_state_alloc(size_t item_size) {
    mavo_check(item_size > 0 && item_size <= SIZE_MAX - sizeof(MavoState));
    auto* state = static_cast<MavoState*>(calloc(1, sizeof(MavoState) + item_size));
    state->mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
    state->item_size = item_size;
    return state;
}

void* mavo_state_acquire(MavoState* state) {
    mavo_check(state != nullptr);
    mavo_check(mavo_mutex_acquire(state->mutex, mavo_ms_to_ticks(kStateAcquireTimeoutMs)) ==
               MavoStatusOk);
    return state->item();
}

void mavo_state_release(MavoState* state) {
    mavo_check(state != nullptr);
    mavo_check(mavo_mutex_get_owner(state->mutex) == mavo_thread_get_current_id());
    for (MavoStateSub* sub = state->sub_list; sub != nullptr; sub = sub->next) {
        sub->callback(state->item(), sub->context);
    }
    unlock(state->mutex);
}

MavoStateSub* mavo_state_subscribe(MavoState* state, MavoStateCallback callback, void* context) {
    mavo_check(state != nullptr && callback != nullptr);
    auto* sub = static_cast<MavoStateSub*>(calloc(1, sizeof(MavoStateSub)));
    *sub = MavoStateSub{state, callback, context, nullptr};
    lock(state->mutex);
    MavoStateSub** tail = &state->sub_list;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = sub;
    unlock(state->mutex);
    return sub;
}

} // extern "C"
