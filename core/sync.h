// Checked wrappers over kernel objects: mutex, semaphore, event flag group, message queue,
// stream buffer and kernel software timer. Each embeds its kernel object and (except the
// timer) an event-loop link. Broken preconditions crash; operational outcomes are returned.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/base.h"
#include "core/event_loop_link.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// Mutex: thread-only except the owner query.
typedef struct MavoMutex MavoMutex;
typedef enum {
    MavoMutexTypeNormal = 0,
    MavoMutexTypeRecursive = 1,
} MavoMutexType;

MavoMutex* mavo_mutex_alloc(MavoMutexType type);
void mavo_mutex_free(MavoMutex* mutex);
MavoStatus mavo_mutex_acquire(MavoMutex* mutex, uint32_t timeout);
MavoStatus mavo_mutex_release(MavoMutex* mutex);
MavoThreadId mavo_mutex_get_owner(MavoMutex* mutex);

// Semaphore: binary when max_count is 1, counting otherwise. Usable from interrupts.
typedef struct MavoSemaphore MavoSemaphore;

MavoSemaphore* mavo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void mavo_semaphore_free(MavoSemaphore* semaphore);
MavoStatus mavo_semaphore_acquire(MavoSemaphore* semaphore, uint32_t timeout);
MavoStatus mavo_semaphore_release(MavoSemaphore* semaphore);
uint32_t mavo_semaphore_get_count(MavoSemaphore* semaphore);
uint32_t mavo_semaphore_get_space(MavoSemaphore* semaphore);

// Event flag group with 24 usable bits. Set and clear are usable from interrupts.
typedef struct MavoEventFlag MavoEventFlag;

MavoEventFlag* mavo_event_flag_alloc(void);
void mavo_event_flag_free(MavoEventFlag* flag);
uint32_t mavo_event_flag_set(MavoEventFlag* flag, uint32_t flags);
uint32_t mavo_event_flag_clear(MavoEventFlag* flag, uint32_t flags);
uint32_t mavo_event_flag_get(MavoEventFlag* flag);
uint32_t mavo_event_flag_wait(MavoEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout);

// Message queue of fixed-size messages, copied in and out. Usable from interrupts (and with
// interrupts masked) without waiting.
typedef struct MavoMessageQueue MavoMessageQueue;

MavoMessageQueue* mavo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void mavo_message_queue_free(MavoMessageQueue* queue);
MavoStatus mavo_message_queue_put(MavoMessageQueue* queue, const void* msg, uint32_t timeout);
MavoStatus mavo_message_queue_get(MavoMessageQueue* queue, void* msg, uint32_t timeout);
uint32_t mavo_message_queue_get_count(MavoMessageQueue* queue);
uint32_t mavo_message_queue_get_space(MavoMessageQueue* queue);

// Stream buffer holding up to `size` bytes; a blocked receiver wakes at the trigger level.
typedef struct MavoStreamBuffer MavoStreamBuffer;

MavoStreamBuffer* mavo_stream_buffer_alloc(size_t size, size_t trigger_level);
void mavo_stream_buffer_free(MavoStreamBuffer* stream_buffer);
size_t mavo_stream_buffer_send(MavoStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout);
size_t mavo_stream_buffer_receive(MavoStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout);
size_t mavo_stream_buffer_bytes_available(MavoStreamBuffer* stream_buffer);

// Kernel software timer; its callback runs in the kernel timer thread and must not block.
typedef struct MavoTimer MavoTimer;
typedef void (*MavoTimerCallback)(void* context);
typedef enum {
    MavoTimerTypeOnce = 0,
    MavoTimerTypePeriodic = 1,
} MavoTimerType;

MavoTimer* mavo_timer_alloc(MavoTimerCallback callback, MavoTimerType type, void* context);
MavoStatus mavo_timer_start(MavoTimer* timer, uint32_t ticks);
void mavo_timer_stop(MavoTimer* timer);
bool mavo_timer_is_running(MavoTimer* timer);

// The event-loop contracts of the subscribable objects.
extern const MavoEventLoopContract mavo_semaphore_event_loop_contract;
extern const MavoEventLoopContract mavo_message_queue_event_loop_contract;
extern const MavoEventLoopContract mavo_stream_buffer_event_loop_contract;

#ifdef __cplusplus
}
#endif
