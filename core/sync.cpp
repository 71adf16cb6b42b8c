#include "core/sync.h"

#include <stdlib.h>

#include "FreeRTOS.h"
#include "core/check.h"
#include "core/kernel.h"
#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "stm32u5/core.h"
#include "stream_buffer.h"
#include "timers.h"

namespace {

constexpr uint32_t kEventFlagLimit = 0x1000000; // 24 usable bits

bool in_isr() {
    return stm32u5::core::in_exception();
}

// After an interrupt-safe call: switch on interrupt exit when it woke a higher priority task.
void yield_from_isr(BaseType_t woken) {
    portYIELD_FROM_ISR(woken);
}

MavoStatus wait_failure(uint32_t timeout) {
    return timeout != 0 ? MavoStatusErrorTimeout : MavoStatusErrorResource;
}

bool link_is_empty(const MavoEventLoopLink& link) {
    return link.item_in == nullptr && link.item_out == nullptr;
}

// One allocation for the object and `extra` bytes of storage behind it.
template <typename Object>
Object* alloc_object(size_t extra = 0) {
    mavo_check(extra <= SIZE_MAX - sizeof(Object));
    return static_cast<Object*>(calloc(1, sizeof(Object) + extra));
}

template <typename Object>
uint8_t* storage_of(Object* object) {
    return reinterpret_cast<uint8_t*>(object + 1);
}

} // namespace

struct MavoMutex {
    StaticSemaphore_t container;
    MavoEventLoopLink link;
    MavoMutexType type;
    SemaphoreHandle_t handle() { return reinterpret_cast<SemaphoreHandle_t>(&container); }
};

struct MavoSemaphore {
    StaticSemaphore_t container;
    MavoEventLoopLink link;
    uint32_t max_count;
    SemaphoreHandle_t handle() { return reinterpret_cast<SemaphoreHandle_t>(&container); }
};

struct MavoEventFlag {
    StaticEventGroup_t container;
    MavoEventLoopLink link;
    EventGroupHandle_t handle() { return reinterpret_cast<EventGroupHandle_t>(&container); }
};

struct alignas(8) MavoMessageQueue {
    StaticQueue_t container;
    MavoEventLoopLink link;
    uint32_t msg_count;
    QueueHandle_t handle() { return reinterpret_cast<QueueHandle_t>(&container); }
};

struct alignas(8) MavoStreamBuffer {
    StaticStreamBuffer_t container;
    MavoEventLoopLink link;
    size_t trigger_level;
    StreamBufferHandle_t handle() { return reinterpret_cast<StreamBufferHandle_t>(&container); }
};

struct MavoTimer {
    StaticTimer_t container;
    MavoTimerCallback cb_func;
    void* cb_context;
    TimerHandle_t handle() { return reinterpret_cast<TimerHandle_t>(&container); }
};

extern "C" {

// ---- Mutex -------------------------------------------------------------------------------

MavoMutex* mavo_mutex_alloc(MavoMutexType type) {
    mavo_check(!in_isr());
    auto* mutex = alloc_object<MavoMutex>();
    SemaphoreHandle_t handle = nullptr;
    if (type == MavoMutexTypeNormal) {
        handle = xSemaphoreCreateMutexStatic(&mutex->container);
    } else if (type == MavoMutexTypeRecursive) {
        handle = xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
    } else {
        mavo_crash();
    }
    mavo_check(handle == mutex->handle());
    mutex->type = type;
    return mutex;
}

void mavo_mutex_free(MavoMutex* mutex) {
    mavo_check(!in_isr());
    mavo_check(mutex != nullptr);
    mavo_check(link_is_empty(mutex->link));
    vSemaphoreDelete(mutex->handle());
    free(mutex);
}

MavoStatus mavo_mutex_acquire(MavoMutex* mutex, uint32_t timeout) {
    mavo_check(mutex != nullptr);
    if (in_isr()) {
        return MavoStatusErrorISR;
    }
    BaseType_t taken = mutex->type == MavoMutexTypeRecursive
                           ? xSemaphoreTakeRecursive(mutex->handle(), timeout)
                           : xSemaphoreTake(mutex->handle(), timeout);
    if (taken != pdPASS) {
        return wait_failure(timeout);
    }
    mavo_event_loop_link_notify(&mutex->link, MavoEventLoopEventOut);
    return MavoStatusOk;
}

MavoStatus mavo_mutex_release(MavoMutex* mutex) {
    mavo_check(mutex != nullptr);
    if (in_isr()) {
        return MavoStatusErrorISR;
    }
    BaseType_t given = mutex->type == MavoMutexTypeRecursive
                           ? xSemaphoreGiveRecursive(mutex->handle())
                           : xSemaphoreGive(mutex->handle());
    if (given != pdPASS) {
        return MavoStatusErrorResource;
    }
    mavo_event_loop_link_notify(&mutex->link, MavoEventLoopEventIn);
    return MavoStatusOk;
}

MavoThreadId mavo_mutex_get_owner(MavoMutex* mutex) {
    mavo_check(mutex != nullptr);
    return in_isr() ? xSemaphoreGetMutexHolderFromISR(mutex->handle())
                    : xSemaphoreGetMutexHolder(mutex->handle());
}

// ---- Semaphore ---------------------------------------------------------------------------

MavoSemaphore* mavo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    mavo_check(!in_isr());
    mavo_check(max_count > 0 && initial_count <= max_count);
    auto* semaphore = alloc_object<MavoSemaphore>();
    SemaphoreHandle_t handle;
    if (max_count == 1) {
        handle = xSemaphoreCreateBinaryStatic(&semaphore->container);
        if (handle != nullptr && initial_count != 0) {
            xSemaphoreGive(handle);
        }
    } else {
        handle = xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container);
    }
    mavo_check(handle == semaphore->handle());
    semaphore->max_count = max_count;
    return semaphore;
}

void mavo_semaphore_free(MavoSemaphore* semaphore) {
    mavo_check(!in_isr());
    mavo_check(semaphore != nullptr);
    mavo_check(link_is_empty(semaphore->link));
    vSemaphoreDelete(semaphore->handle());
    free(semaphore);
}

MavoStatus mavo_semaphore_acquire(MavoSemaphore* semaphore, uint32_t timeout) {
    mavo_check(semaphore != nullptr);
    if (in_isr()) {
        if (timeout != 0) {
            return MavoStatusErrorParameter;
        }
        BaseType_t woken = pdFALSE;
        if (xSemaphoreTakeFromISR(semaphore->handle(), &woken) != pdPASS) {
            return MavoStatusErrorResource;
        }
        yield_from_isr(woken);
    } else if (xSemaphoreTake(semaphore->handle(), timeout) != pdPASS) {
        return wait_failure(timeout);
    }
    mavo_event_loop_link_notify(&semaphore->link, MavoEventLoopEventOut);
    return MavoStatusOk;
}

MavoStatus mavo_semaphore_release(MavoSemaphore* semaphore) {
    mavo_check(semaphore != nullptr);
    if (in_isr()) {
        BaseType_t woken = pdFALSE;
        if (xSemaphoreGiveFromISR(semaphore->handle(), &woken) != pdPASS) {
            return MavoStatusErrorResource;
        }
        yield_from_isr(woken);
    } else if (xSemaphoreGive(semaphore->handle()) != pdPASS) {
        return MavoStatusErrorResource;
    }
    mavo_event_loop_link_notify(&semaphore->link, MavoEventLoopEventIn);
    return MavoStatusOk;
}

uint32_t mavo_semaphore_get_count(MavoSemaphore* semaphore) {
    mavo_check(semaphore != nullptr);
    QueueHandle_t queue = reinterpret_cast<QueueHandle_t>(semaphore->handle());
    return in_isr() ? uxQueueMessagesWaitingFromISR(queue) : uxQueueMessagesWaiting(queue);
}

uint32_t mavo_semaphore_get_space(MavoSemaphore* semaphore) {
    mavo_check(semaphore != nullptr);
    return semaphore->max_count - mavo_semaphore_get_count(semaphore);
}

// ---- Event flag --------------------------------------------------------------------------

MavoEventFlag* mavo_event_flag_alloc(void) {
    mavo_check(!in_isr());
    auto* flag = alloc_object<MavoEventFlag>();
    mavo_check(xEventGroupCreateStatic(&flag->container) == flag->handle());
    return flag;
}

void mavo_event_flag_free(MavoEventFlag* flag) {
    mavo_check(!in_isr());
    mavo_check(flag != nullptr);
    mavo_check(link_is_empty(flag->link));
    vEventGroupDelete(flag->handle());
    free(flag);
}

uint32_t mavo_event_flag_set(MavoEventFlag* flag, uint32_t flags) {
    mavo_check(flag != nullptr);
    mavo_check(flags < kEventFlagLimit);
    if (in_isr()) {
        // Deferred to the kernel timer thread: the bits are not set yet.
        BaseType_t woken = pdFALSE;
        if (xEventGroupSetBitsFromISR(flag->handle(), flags, &woken) != pdPASS) {
            return MavoFlagErrorResource;
        }
        yield_from_isr(woken);
        mavo_event_loop_link_notify(&flag->link, MavoEventLoopEventIn);
        return flags;
    }
    mavo::CriticalSection critical;
    uint32_t result = xEventGroupSetBits(flag->handle(), flags);
    if ((result & flags) != 0) {
        mavo_event_loop_link_notify(&flag->link, MavoEventLoopEventIn);
    }
    return result;
}

uint32_t mavo_event_flag_clear(MavoEventFlag* flag, uint32_t flags) {
    mavo_check(flag != nullptr);
    mavo_check(flags < kEventFlagLimit);
    uint32_t before;
    if (in_isr()) {
        before = xEventGroupGetBitsFromISR(flag->handle());
        if (xEventGroupClearBitsFromISR(flag->handle(), flags) != pdPASS) {
            return MavoFlagErrorResource;
        }
    } else {
        before = xEventGroupClearBits(flag->handle(), flags);
    }
    if ((before & flags) != 0) {
        mavo_event_loop_link_notify(&flag->link, MavoEventLoopEventOut);
    }
    return before;
}

uint32_t mavo_event_flag_get(MavoEventFlag* flag) {
    mavo_check(flag != nullptr);
    return in_isr() ? xEventGroupGetBitsFromISR(flag->handle())
                    : xEventGroupGetBits(flag->handle());
}

uint32_t mavo_event_flag_wait(MavoEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout) {
    mavo_check(!in_isr());
    mavo_check(flag != nullptr);
    mavo_check(flags < kEventFlagLimit);
    bool wait_all = (options & MavoFlagWaitAll) != 0;
    bool clear = (options & MavoFlagNoClear) == 0;
    uint32_t seen = xEventGroupWaitBits(flag->handle(), flags, clear ? pdTRUE : pdFALSE,
                                        wait_all ? pdTRUE : pdFALSE, timeout);
    bool met = wait_all ? (seen & flags) == flags : (seen & flags) != 0;
    if (!met) {
        return timeout != 0 ? MavoFlagErrorTimeout : MavoFlagErrorResource;
    }
    mavo_event_loop_link_notify(&flag->link, MavoEventLoopEventOut);
    return seen;
}

// ---- Message queue -----------------------------------------------------------------------

MavoMessageQueue* mavo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    mavo_check(!mavo_kernel_is_irq_or_masked());
    mavo_check(msg_count > 0 && msg_size > 0);
    uint64_t storage = uint64_t(msg_count) * msg_size;
    mavo_check(storage <= UINT32_MAX);
    auto* queue = alloc_object<MavoMessageQueue>(size_t(storage));
    QueueHandle_t handle =
        xQueueCreateStatic(msg_count, msg_size, storage_of(queue), &queue->container);
    mavo_check(handle == queue->handle());
    queue->msg_count = msg_count;
    return queue;
}

void mavo_message_queue_free(MavoMessageQueue* queue) {
    mavo_check(!mavo_kernel_is_irq_or_masked());
    mavo_check(queue != nullptr);
    mavo_check(link_is_empty(queue->link));
    vQueueDelete(queue->handle());
    free(queue);
}

MavoStatus mavo_message_queue_put(MavoMessageQueue* queue, const void* msg, uint32_t timeout) {
    mavo_check(queue != nullptr);
    if (mavo_kernel_is_irq_or_masked()) {
        if (msg == nullptr || timeout != 0) {
            return MavoStatusErrorParameter;
        }
        BaseType_t woken = pdFALSE;
        if (xQueueSendToBackFromISR(queue->handle(), msg, &woken) != pdTRUE) {
            return MavoStatusErrorResource;
        }
        yield_from_isr(woken);
    } else {
        if (msg == nullptr) {
            return MavoStatusErrorParameter;
        }
        if (xQueueSendToBack(queue->handle(), msg, timeout) != pdPASS) {
            return wait_failure(timeout);
        }
    }
    mavo_event_loop_link_notify(&queue->link, MavoEventLoopEventIn);
    return MavoStatusOk;
}

MavoStatus mavo_message_queue_get(MavoMessageQueue* queue, void* msg, uint32_t timeout) {
    mavo_check(queue != nullptr);
    if (mavo_kernel_is_irq_or_masked()) {
        if (msg == nullptr || timeout != 0) {
            return MavoStatusErrorParameter;
        }
        BaseType_t woken = pdFALSE;
        if (xQueueReceiveFromISR(queue->handle(), msg, &woken) != pdTRUE) {
            return MavoStatusErrorResource;
        }
        yield_from_isr(woken);
    } else {
        if (msg == nullptr) {
            return MavoStatusErrorParameter;
        }
        if (xQueueReceive(queue->handle(), msg, timeout) != pdPASS) {
            return wait_failure(timeout);
        }
    }
    mavo_event_loop_link_notify(&queue->link, MavoEventLoopEventOut);
    return MavoStatusOk;
}

uint32_t mavo_message_queue_get_count(MavoMessageQueue* queue) {
    mavo_check(queue != nullptr);
    return mavo_kernel_is_irq_or_masked() ? uxQueueMessagesWaitingFromISR(queue->handle())
                                          : uxQueueMessagesWaiting(queue->handle());
}

uint32_t mavo_message_queue_get_space(MavoMessageQueue* queue) {
    mavo_check(queue != nullptr);
    return queue->msg_count - mavo_message_queue_get_count(queue);
}

// ---- Stream buffer -----------------------------------------------------------------------

MavoStreamBuffer* mavo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    mavo_check(size > 0 && size < UINT32_MAX);
    // The storage keeps one byte beyond what the buffer holds, as the device's layout has.
    auto* stream_buffer = alloc_object<MavoStreamBuffer>(size + 1);
    StreamBufferHandle_t handle = xStreamBufferCreateStatic(
        size, trigger_level, storage_of(stream_buffer), &stream_buffer->container);
    mavo_check(handle == stream_buffer->handle());
    stream_buffer->trigger_level = trigger_level;
    return stream_buffer;
}

void mavo_stream_buffer_free(MavoStreamBuffer* stream_buffer) {
    mavo_check(stream_buffer != nullptr);
    mavo_check(link_is_empty(stream_buffer->link));
    vStreamBufferDelete(stream_buffer->handle());
    free(stream_buffer);
}

size_t mavo_stream_buffer_send(MavoStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout) {
    mavo_check(stream_buffer != nullptr);
    size_t written;
    if (in_isr()) {
        BaseType_t woken = pdFALSE;
        written = xStreamBufferSendFromISR(stream_buffer->handle(), data, length, &woken);
        yield_from_isr(woken);
    } else {
        written = xStreamBufferSend(stream_buffer->handle(), data, length, timeout);
    }
    if (written > 0 &&
        xStreamBufferBytesAvailable(stream_buffer->handle()) >= stream_buffer->trigger_level) {
        mavo_event_loop_link_notify(&stream_buffer->link, MavoEventLoopEventIn);
    }
    return written;
}

size_t mavo_stream_buffer_receive(MavoStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout) {
    mavo_check(stream_buffer != nullptr);
    size_t read;
    if (in_isr()) {
        BaseType_t woken = pdFALSE;
        read = xStreamBufferReceiveFromISR(stream_buffer->handle(), data, length, &woken);
        yield_from_isr(woken);
    } else {
        read = xStreamBufferReceive(stream_buffer->handle(), data, length, timeout);
    }
    if (read > 0) {
        mavo_event_loop_link_notify(&stream_buffer->link, MavoEventLoopEventOut);
    }
    return read;
}

size_t mavo_stream_buffer_bytes_available(MavoStreamBuffer* stream_buffer) {
    mavo_check(stream_buffer != nullptr);
    return xStreamBufferBytesAvailable(stream_buffer->handle());
}

// ---- Kernel timer ------------------------------------------------------------------------

static void timer_dispatch(TimerHandle_t handle) {
    auto* timer = static_cast<MavoTimer*>(pvTimerGetTimerID(handle));
    mavo_check(timer != nullptr);
    timer->cb_func(timer->cb_context);
}

MavoTimer* mavo_timer_alloc(MavoTimerCallback callback, MavoTimerType type, void* context) {
    mavo_check(!mavo_kernel_is_irq_or_masked());
    mavo_check(callback != nullptr);
    auto* timer = alloc_object<MavoTimer>();
    timer->cb_func = callback;
    timer->cb_context = context;
    // The period is set by every start; the kernel wants a non-zero one meanwhile.
    TimerHandle_t handle = xTimerCreateStatic(nullptr, 1, type == MavoTimerTypePeriodic, timer,
                                              timer_dispatch, &timer->container);
    mavo_check(handle == timer->handle());
    return timer;
}

MavoStatus mavo_timer_start(MavoTimer* timer, uint32_t ticks) {
    mavo_check(!mavo_kernel_is_irq_or_masked());
    mavo_check(timer != nullptr);
    // The kernel refuses a period of 0 only later, in its timer thread: refuse it here, where
    // the report names the caller.
    mavo_check(ticks != 0 && ticks != MavoWaitForever);
    if (xTimerChangePeriod(timer->handle(), ticks, portMAX_DELAY) != pdPASS) {
        return MavoStatusErrorResource;
    }
    return MavoStatusOk;
}

void mavo_timer_stop(MavoTimer* timer) {
    mavo_check(!mavo_kernel_is_irq_or_masked());
    mavo_check(timer != nullptr);
    mavo_check(xTimerStop(timer->handle(), portMAX_DELAY) == pdPASS);
}

bool mavo_timer_is_running(MavoTimer* timer) {
    mavo_check(timer != nullptr);
    return xTimerIsTimerActive(timer->handle()) != pdFALSE;
}

// ---- Event-loop contracts ----------------------------------------------------------------

static MavoEventLoopLink* semaphore_link(MavoEventLoopObject* object) {
    return &static_cast<MavoSemaphore*>(object)->link;
}
static bool semaphore_level(MavoEventLoopObject* object, MavoEventLoopEvent event) {
    auto* semaphore = static_cast<MavoSemaphore*>(object);
    return event == MavoEventLoopEventIn ? mavo_semaphore_get_count(semaphore) > 0
                                         : mavo_semaphore_get_space(semaphore) > 0;
}
const MavoEventLoopContract mavo_semaphore_event_loop_contract = {semaphore_link, semaphore_level};

static MavoEventLoopLink* message_queue_link(MavoEventLoopObject* object) {
    return &static_cast<MavoMessageQueue*>(object)->link;
}
static bool message_queue_level(MavoEventLoopObject* object, MavoEventLoopEvent event) {
    auto* queue = static_cast<MavoMessageQueue*>(object);
    return event == MavoEventLoopEventIn ? mavo_message_queue_get_count(queue) > 0
                                         : mavo_message_queue_get_space(queue) > 0;
}
const MavoEventLoopContract mavo_message_queue_event_loop_contract = {message_queue_link,
                                                                      message_queue_level};

static MavoEventLoopLink* stream_buffer_link(MavoEventLoopObject* object) {
    return &static_cast<MavoStreamBuffer*>(object)->link;
}
static bool stream_buffer_level(MavoEventLoopObject* object, MavoEventLoopEvent event) {
    StreamBufferHandle_t handle = static_cast<MavoStreamBuffer*>(object)->handle();
    return event == MavoEventLoopEventIn ? xStreamBufferBytesAvailable(handle) > 0
                                         : xStreamBufferSpacesAvailable(handle) > 0;
}
const MavoEventLoopContract mavo_stream_buffer_event_loop_contract = {stream_buffer_link,
                                                                      stream_buffer_level};

} // extern "C"
