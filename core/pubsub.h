// Publish/subscribe: a message pointer is handed synchronously to every subscriber, newest
// first, in the publisher's thread. Shared state: a lock-protected value of fixed size whose
// release notifies its subscribers. Callbacks run with the object's mutex held, so they must
// not use the same object again. Thread-only.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MavoPubSub MavoPubSub;
typedef struct MavoPubSubSubscription MavoPubSubSubscription;
typedef void (*MavoPubSubCallback)(const void* message, void* context);

MavoPubSub* mavo_pubsub_alloc(void);
MavoPubSubSubscription* mavo_pubsub_subscribe(MavoPubSub* pubsub, MavoPubSubCallback callback,
                                              void* callback_context);
void mavo_pubsub_unsubscribe(MavoPubSub* pubsub, MavoPubSubSubscription* subscription);
void mavo_pubsub_publish(MavoPubSub* pubsub, void* message);

typedef struct MavoState MavoState;
typedef struct MavoStateSub MavoStateSub;
typedef void (*MavoStateCallback)(const void* item, void* context);

MavoState* mavo_state_alloc(size_t item_size);
// The value, for reading and editing in place until the release; waits at most 5000 ms.
void* mavo_state_acquire(MavoState* state);
// Calls every subscriber with the value, then gives the value back.
void mavo_state_release(MavoState* state);
MavoStateSub* mavo_state_subscribe(MavoState* state, MavoStateCallback callback, void* context);

#ifdef __cplusplus
}
#endif
