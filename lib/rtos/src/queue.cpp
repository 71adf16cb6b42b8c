// Queues, and the semaphores and mutexes built on them: a ring of fixed-size items, with the
// tasks waiting to send and to receive queued by priority.
#include <string.h>

#include "FreeRTOS.h"

#include "kernel.h"
#include "queue.h"

struct QueueDefinition {
    uint8_t* storage = nullptr;
    UBaseType_t length = 0;
    UBaseType_t item_size = 0;
    UBaseType_t waiting = 0;    // items held; the count of a semaphore
    UBaseType_t read_index = 0; // slot of the item received next
    rtos::List senders{rtos::WaitOrder::Priority};
    rtos::List receivers{rtos::WaitOrder::Priority};
    rtos::Tcb* holder = nullptr; // mutexes: the task that holds it
    UBaseType_t recursion = 0;   // recursive mutexes: takes not yet given back
    uint8_t type = queueQUEUE_TYPE_BASE;
    bool dynamic = false;
};

namespace rtos {
namespace {

using Queue = QueueDefinition;

static_assert(sizeof(Queue) <= sizeof(StaticQueue_t), "StaticQueue_t is too small");
static_assert(alignof(Queue) <= alignof(StaticQueue_t));

bool is_mutex(const Queue& queue) {
    return queue.type == queueQUEUE_TYPE_MUTEX || queue.type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

uint8_t* slot(Queue& queue, UBaseType_t index) {
    return queue.storage + (index % queue.length) * queue.item_size;
}

// Stores an item; for a mutex this is the give. Returns true when the giver lost an
// inherited priority, so that a switch may be due.
bool store(Queue& queue, const void* item, BaseType_t position) {
    if (is_mutex(queue)) {
        const bool disinherited = queue.holder != nullptr && release_mutex(*queue.holder);
        queue.holder = nullptr;
        ++queue.waiting;
        return disinherited;
    }
    if (queue.item_size != 0) {
        if (position == queueSEND_TO_FRONT) {
            queue.read_index = (queue.read_index + queue.length - 1) % queue.length;
            memcpy(slot(queue, queue.read_index), item, queue.item_size);
        } else if (position == queueOVERWRITE && queue.waiting > 0) {
            memcpy(slot(queue, queue.read_index + queue.waiting - 1), item, queue.item_size);
        } else {
            memcpy(slot(queue, queue.read_index + queue.waiting), item, queue.item_size);
        }
    }
    if (position != queueOVERWRITE || queue.waiting == 0) {
        ++queue.waiting;
    }
    return false;
}

void fetch(Queue& queue, void* buffer, bool remove) {
    if (queue.item_size != 0 && buffer != nullptr) {
        memcpy(buffer, slot(queue, queue.read_index), queue.item_size);
    }
    if (remove) {
        queue.read_index = (queue.read_index + 1) % queue.length;
        --queue.waiting;
    }
}

Queue* init_queue(void* memory, UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                  uint8_t type) {
    Queue* queue = new (memory) Queue{};
    queue->storage = storage;
    queue->length = length;
    queue->item_size = item_size;
    queue->type = type;
    xQueueGenericReset(queue, pdTRUE);
    return queue;
}

void check_send_arguments(const Queue* queue, const void* item, BaseType_t position) {
    configASSERT(queue != nullptr);
    configASSERT(item != nullptr || queue->item_size == 0);
    configASSERT(position != queueOVERWRITE || queue->length == 1);
}

// Retries an operation until it succeeds, the wait is 0 or the time runs out. `attempt`
// runs inside a critical section and returns true on success; `before_block` runs there too,
// just before the task blocks on `waiters`; `on_timeout` when the time ran out.
template <typename Attempt, typename BeforeBlock, typename OnTimeout>
BaseType_t retry_until(List& waiters, TickType_t ticks, Attempt attempt, BeforeBlock before_block,
                       OnTimeout on_timeout) {
    configASSERT(xTaskGetSchedulerState() != taskSCHEDULER_SUSPENDED || ticks == 0);
    TimeOut_t timeout;
    bool timing = false;
    for (;;) {
        CriticalSection section;
        if (attempt()) {
            return pdPASS;
        }
        if (ticks == 0) {
            return pdFAIL;
        }
        if (!timing) {
            vTaskSetTimeOutState(&timeout);
            timing = true;
        } else if (xTaskCheckForTimeOut(&timeout, &ticks) != pdFALSE) {
            on_timeout();
            return pdFAIL;
        }
        before_block();
        block_running(&waiters, ticks);
    }
}

void wake_first_and_switch(List& waiters, bool also_switch = false) {
    bool outranks = false;
    wake_first(waiters, &outranks);
    if (outranks || also_switch) {
        request_switch();
    }
}

BaseType_t wake_first_from_isr(List& waiters, BaseType_t* higher_priority_task_woken) {
    bool outranks = false;
    wake_first(waiters, &outranks);
    if (outranks && higher_priority_task_woken != nullptr) {
        *higher_priority_task_woken = pdTRUE;
    }
    return pdPASS;
}

BaseType_t receive(Queue* queue, void* buffer, TickType_t ticks, bool remove) {
    configASSERT(queue != nullptr);
    configASSERT(buffer != nullptr || queue->item_size == 0);
    return retry_until(
        queue->receivers, ticks,
        [&] {
            if (queue->waiting == 0) {
                return false;
            }
            fetch(*queue, buffer, remove);
            // A peeked item is still there for the next receiver.
            wake_first_and_switch(remove ? queue->senders : queue->receivers);
            return true;
        },
        [] {}, [] {});
}

} // namespace
} // namespace rtos

using namespace rtos;

// --- Creation ---------------------------------------------------------------------------------

QueueHandle_t xQueueGenericCreate(const UBaseType_t uxQueueLength, const UBaseType_t uxItemSize,
                                  const uint8_t ucQueueType) {
    configASSERT(uxQueueLength > 0);
    configASSERT(uxItemSize == 0 || uxQueueLength <= SIZE_MAX / uxItemSize);
    const size_t storage_bytes = size_t(uxQueueLength) * uxItemSize;
    void* memory = pvPortMalloc(sizeof(Queue) + storage_bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* storage = static_cast<uint8_t*>(memory) + sizeof(Queue);
    Queue* queue = init_queue(memory, uxQueueLength, uxItemSize, storage, ucQueueType);
    queue->dynamic = true;
    return queue;
}

QueueHandle_t xQueueGenericCreateStatic(const UBaseType_t uxQueueLength,
                                        const UBaseType_t uxItemSize, uint8_t* pucQueueStorage,
                                        StaticQueue_t* pxStaticQueue, const uint8_t ucQueueType) {
    configASSERT(uxQueueLength > 0);
    configASSERT(pxStaticQueue != nullptr);
    configASSERT((pucQueueStorage != nullptr) == (uxItemSize != 0));
    if (pxStaticQueue == nullptr) {
        return nullptr;
    }
    return init_queue(pxStaticQueue, uxQueueLength, uxItemSize, pucQueueStorage, ucQueueType);
}

QueueHandle_t xQueueCreateMutex(const uint8_t ucQueueType) {
    Queue* mutex = xQueueGenericCreate(1, 0, ucQueueType);
    if (mutex != nullptr) {
        mutex->waiting = 1; // a new mutex is free
    }
    return mutex;
}

QueueHandle_t xQueueCreateMutexStatic(const uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
    Queue* mutex = xQueueGenericCreateStatic(1, 0, nullptr, pxStaticQueue, ucQueueType);
    if (mutex != nullptr) {
        mutex->waiting = 1;
    }
    return mutex;
}

QueueHandle_t xQueueCreateCountingSemaphore(const UBaseType_t uxMaxCount,
                                            const UBaseType_t uxInitialCount) {
    configASSERT(uxMaxCount != 0 && uxInitialCount <= uxMaxCount);
    Queue* semaphore = xQueueGenericCreate(uxMaxCount, 0, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    if (semaphore != nullptr) {
        semaphore->waiting = uxInitialCount;
    }
    return semaphore;
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(const UBaseType_t uxMaxCount,
                                                  const UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue) {
    configASSERT(uxMaxCount != 0 && uxInitialCount <= uxMaxCount);
    Queue* semaphore = xQueueGenericCreateStatic(uxMaxCount, 0, nullptr, pxStaticQueue,
                                                 queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    if (semaphore != nullptr) {
        semaphore->waiting = uxInitialCount;
    }
    return semaphore;
}

void vQueueDelete(QueueHandle_t xQueue) {
    configASSERT(xQueue != nullptr);
    if (xQueue->dynamic) {
        xQueue->~Queue();
        vPortFree(xQueue);
    }
}

// --- Sending ----------------------------------------------------------------------------------

BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void* const pvItemToQueue,
                             TickType_t xTicksToWait, const BaseType_t xCopyPosition) {
    check_send_arguments(xQueue, pvItemToQueue, xCopyPosition);
    Queue& queue = *xQueue;
    return retry_until(
        queue.senders, xTicksToWait,
        [&] {
            if (queue.waiting >= queue.length && xCopyPosition != queueOVERWRITE) {
                return false;
            }
            const bool disinherited = store(queue, pvItemToQueue, xCopyPosition);
            wake_first_and_switch(queue.receivers, disinherited);
            return true;
        },
        [] {}, [] {});
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* const pvItemToQueue,
                                    BaseType_t* const pxHigherPriorityTaskWoken,
                                    const BaseType_t xCopyPosition) {
    check_send_arguments(xQueue, pvItemToQueue, xCopyPosition);
    // A mutex belongs to a task; an interrupt can neither hold nor give one.
    configASSERT(!is_mutex(*xQueue));
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    Queue& queue = *xQueue;
    if (queue.waiting >= queue.length && xCopyPosition != queueOVERWRITE) {
        return errQUEUE_FULL;
    }
    store(queue, pvItemToQueue, xCopyPosition);
    return wake_first_from_isr(queue.receivers, pxHigherPriorityTaskWoken);
}

BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* const pxHigherPriorityTaskWoken) {
    configASSERT(xQueue != nullptr && xQueue->item_size == 0);
    return xQueueGenericSendFromISR(xQueue, nullptr, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

// --- Receiving --------------------------------------------------------------------------------

BaseType_t xQueueReceive(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) {
    return receive(xQueue, pvBuffer, xTicksToWait, true);
}

BaseType_t xQueuePeek(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) {
    return receive(xQueue, pvBuffer, xTicksToWait, false);
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) {
    configASSERT(xQueue != nullptr && xQueue->item_size == 0);
    Queue& queue = *xQueue;
    bool inherited = false;
    return retry_until(
        queue.receivers, xTicksToWait,
        [&] {
            if (queue.waiting == 0) {
                return false;
            }
            --queue.waiting;
            if (is_mutex(queue)) {
                queue.holder = hold_mutex();
            }
            wake_first_and_switch(queue.senders);
            return true;
        },
        [&] {
            if (is_mutex(queue) && queue.holder != nullptr) {
                inherit_priority(*queue.holder);
                inherited = true;
            }
        },
        [&] {
            // The holder keeps only what the tasks still waiting lend it.
            if (inherited && queue.holder != nullptr) {
                disinherit_after_timeout(*queue.holder, highest_waiting_priority(queue.receivers));
            }
        });
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* const pvBuffer,
                                BaseType_t* const pxHigherPriorityTaskWoken) {
    configASSERT(xQueue != nullptr);
    configASSERT(pvBuffer != nullptr || xQueue->item_size == 0);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    Queue& queue = *xQueue;
    if (queue.waiting == 0) {
        return pdFAIL;
    }
    fetch(queue, pvBuffer, true);
    return wake_first_from_isr(queue.senders, pxHigherPriorityTaskWoken);
}

BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* const pvBuffer) {
    configASSERT(xQueue != nullptr && pvBuffer != nullptr && xQueue->item_size != 0);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    if (xQueue->waiting == 0) {
        return pdFAIL;
    }
    fetch(*xQueue, pvBuffer, false);
    return pdPASS;
}

// --- State ------------------------------------------------------------------------------------

UBaseType_t uxQueueMessagesWaiting(const QueueHandle_t xQueue) {
    configASSERT(xQueue != nullptr);
    CriticalSection section;
    return xQueue->waiting;
}

UBaseType_t uxQueueMessagesWaitingFromISR(const QueueHandle_t xQueue) {
    configASSERT(xQueue != nullptr);
    InterruptMask mask;
    return xQueue->waiting;
}

UBaseType_t uxQueueSpacesAvailable(const QueueHandle_t xQueue) {
    configASSERT(xQueue != nullptr);
    CriticalSection section;
    return xQueue->length - xQueue->waiting;
}

BaseType_t xQueueIsQueueEmptyFromISR(const QueueHandle_t xQueue) {
    configASSERT(xQueue != nullptr);
    InterruptMask mask;
    return xQueue->waiting == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xQueueIsQueueFullFromISR(const QueueHandle_t xQueue) {
    configASSERT(xQueue != nullptr);
    InterruptMask mask;
    return xQueue->waiting == xQueue->length ? pdTRUE : pdFALSE;
}

BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue) {
    configASSERT(xQueue != nullptr);
    CriticalSection section;
    Queue& queue = *xQueue;
    queue.waiting = 0;
    queue.read_index = 0;
    if (xNewQueue != pdFALSE) {
        queue.senders.init();
        queue.receivers.init();
    } else {
        // There is room now: one sender may go on. Receivers keep waiting for items.
        wake_first_and_switch(queue.senders);
    }
    return pdPASS;
}

// --- Mutexes ----------------------------------------------------------------------------------

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) {
    configASSERT(xMutex != nullptr);
    // Held when taken at least once. Before the scheduler starts there is no running task,
    // and the start-up code that takes the mutex holds it with no task as the holder.
    if (xMutex->recursion > 0 && xMutex->holder == running_task()) {
        ++xMutex->recursion;
        return pdPASS;
    }
    const BaseType_t taken = xQueueSemaphoreTake(xMutex, xTicksToWait);
    if (taken == pdPASS) {
        ++xMutex->recursion;
    }
    return taken;
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) {
    configASSERT(xMutex != nullptr);
    if (xMutex->recursion == 0 || xMutex->holder != running_task()) {
        return pdFAIL;
    }
    if (--xMutex->recursion == 0) {
        xQueueGenericSend(xMutex, nullptr, 0, queueSEND_TO_BACK);
    }
    return pdPASS;
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) {
    configASSERT(xSemaphore != nullptr);
    CriticalSection section;
    return is_mutex(*xSemaphore) ? xSemaphore->holder : nullptr;
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) {
    configASSERT(xSemaphore != nullptr);
    InterruptMask mask;
    return is_mutex(*xSemaphore) ? xSemaphore->holder : nullptr;
}
