// Stream buffers: a byte ring between one writer and one reader. A blocked reader or writer
// waits on its default task notification; the other side notifies it when the trigger
// level is reached (reader) or when bytes were taken out (writer).
#include <string.h>

#include "FreeRTOS.h"

#include "kernel.h"
#include "stream_buffer.h"

struct StreamBufferDef_t {
    uint8_t* storage = nullptr;
    size_t size = 0;
    size_t read_index = 0;
    size_t count = 0; // bytes held
    size_t trigger_level = 1;
    rtos::Tcb* waiting_to_receive = nullptr;
    rtos::Tcb* waiting_to_send = nullptr;
    bool dynamic = false;
};

namespace rtos {
namespace {

using StreamBuffer = StreamBufferDef_t;

static_assert(sizeof(StreamBuffer) <= sizeof(StaticStreamBuffer_t),
              "StaticStreamBuffer_t is too small");
static_assert(alignof(StreamBuffer) <= alignof(StaticStreamBuffer_t));

StreamBuffer* init_stream_buffer(void* memory, size_t size, size_t trigger_level,
                                 uint8_t* storage) {
    configASSERT(size > 0);
    configASSERT(trigger_level <= size);
    StreamBuffer* buffer = new (memory) StreamBuffer{};
    buffer->storage = storage;
    buffer->size = size;
    buffer->trigger_level = trigger_level == 0 ? 1 : trigger_level;
    return buffer;
}

size_t copy_in(StreamBuffer& buffer, const uint8_t* data, size_t length) {
    const size_t n = length < buffer.size - buffer.count ? length : buffer.size - buffer.count;
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): creation refuses a size of 0
    const size_t at = (buffer.read_index + buffer.count) % buffer.size;
    const size_t first = n < buffer.size - at ? n : buffer.size - at;
    memcpy(buffer.storage + at, data, first);
    memcpy(buffer.storage, data + first, n - first);
    buffer.count += n;
    return n;
}

size_t copy_out(StreamBuffer& buffer, uint8_t* data, size_t length) {
    const size_t n = length < buffer.count ? length : buffer.count;
    const size_t first = n < buffer.size - buffer.read_index ? n : buffer.size - buffer.read_index;
    memcpy(data, buffer.storage + buffer.read_index, first);
    memcpy(data + first, buffer.storage, n - first);
    buffer.read_index = (buffer.read_index + n) % buffer.size;
    buffer.count -= n;
    return n;
}

// Takes the waiting task out of its slot, to notify it.
Tcb* take_waiter(Tcb*& slot) {
    Tcb* task = slot;
    slot = nullptr;
    return task;
}

void notify(Tcb* task) {
    if (task != nullptr) {
        xTaskNotify(task, 0, eNoAction);
    }
}

void notify_from_isr(Tcb* task, BaseType_t* higher_priority_task_woken) {
    if (task != nullptr) {
        xTaskNotifyFromISR(task, 0, eNoAction, higher_priority_task_woken);
    }
}

// Registers the running task as the one waiting and forgets any stale notification, so that
// only the other side's notification ends the wait.
void prepare_wait(Tcb*& slot) {
    configASSERT(slot == nullptr);
    xTaskNotifyStateClear(nullptr);
    slot = running_task();
}

void wait_for_other_side(Tcb*& slot, TickType_t ticks) {
    xTaskNotifyWait(0, 0, nullptr, ticks);
    CriticalSection section;
    slot = nullptr;
}

} // namespace
} // namespace rtos

using namespace rtos;

StreamBufferHandle_t xStreamBufferCreate(size_t xBufferSizeBytes, size_t xTriggerLevelBytes) {
    void* memory = pvPortMalloc(sizeof(StreamBuffer) + xBufferSizeBytes);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* storage = static_cast<uint8_t*>(memory) + sizeof(StreamBuffer);
    StreamBuffer* buffer =
        init_stream_buffer(memory, xBufferSizeBytes, xTriggerLevelBytes, storage);
    buffer->dynamic = true;
    return buffer;
}

StreamBufferHandle_t xStreamBufferCreateStatic(size_t xBufferSizeBytes, size_t xTriggerLevelBytes,
                                               uint8_t* const pucStreamBufferStorageArea,
                                               StaticStreamBuffer_t* const pxStaticStreamBuffer) {
    if (pucStreamBufferStorageArea == nullptr || pxStaticStreamBuffer == nullptr) {
        return nullptr;
    }
    return init_stream_buffer(pxStaticStreamBuffer, xBufferSizeBytes, xTriggerLevelBytes,
                              pucStreamBufferStorageArea);
}

void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) {
    configASSERT(xStreamBuffer != nullptr);
    if (xStreamBuffer->dynamic) {
        xStreamBuffer->~StreamBuffer();
        vPortFree(xStreamBuffer);
    }
}

size_t xStreamBufferSend(StreamBufferHandle_t xStreamBuffer, const void* pvTxData,
                         size_t xDataLengthBytes, TickType_t xTicksToWait) {
    configASSERT(xStreamBuffer != nullptr);
    configASSERT(pvTxData != nullptr || xDataLengthBytes == 0);
    StreamBuffer& buffer = *xStreamBuffer;
    // More than the whole buffer can never fit: wait for it to be empty at most.
    const size_t wanted = xDataLengthBytes < buffer.size ? xDataLengthBytes : buffer.size;
    if (xTicksToWait != 0) {
        TimeOut_t timeout;
        vTaskSetTimeOutState(&timeout);
        for (;;) {
            {
                CriticalSection section;
                if (buffer.size - buffer.count >= wanted) {
                    break;
                }
                prepare_wait(buffer.waiting_to_send);
            }
            wait_for_other_side(buffer.waiting_to_send, xTicksToWait);
            if (xTaskCheckForTimeOut(&timeout, &xTicksToWait) != pdFALSE) {
                break;
            }
        }
    }
    CriticalSection section;
    const size_t written = copy_in(buffer, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    if (written > 0 && buffer.count >= buffer.trigger_level) {
        notify(take_waiter(buffer.waiting_to_receive));
    }
    return written;
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer, const void* pvTxData,
                                size_t xDataLengthBytes,
                                BaseType_t* const pxHigherPriorityTaskWoken) {
    configASSERT(xStreamBuffer != nullptr);
    configASSERT(pvTxData != nullptr || xDataLengthBytes == 0);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    StreamBuffer& buffer = *xStreamBuffer;
    const size_t written = copy_in(buffer, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    if (written > 0 && buffer.count >= buffer.trigger_level) {
        notify_from_isr(take_waiter(buffer.waiting_to_receive), pxHigherPriorityTaskWoken);
    }
    return written;
}

size_t xStreamBufferReceive(StreamBufferHandle_t xStreamBuffer, void* pvRxData,
                            size_t xBufferLengthBytes, TickType_t xTicksToWait) {
    configASSERT(xStreamBuffer != nullptr);
    configASSERT(pvRxData != nullptr || xBufferLengthBytes == 0);
    StreamBuffer& buffer = *xStreamBuffer;
    if (xTicksToWait != 0) {
        bool empty;
        {
            CriticalSection section;
            empty = buffer.count == 0;
            if (empty) {
                prepare_wait(buffer.waiting_to_receive);
            }
        }
        // One wait: the writer wakes it at the trigger level, or the time runs out and the
        // reader takes what has come.
        if (empty) {
            wait_for_other_side(buffer.waiting_to_receive, xTicksToWait);
        }
    }
    CriticalSection section;
    const size_t read = copy_out(buffer, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    if (read > 0) {
        notify(take_waiter(buffer.waiting_to_send));
    }
    return read;
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer, void* pvRxData,
                                   size_t xBufferLengthBytes,
                                   BaseType_t* const pxHigherPriorityTaskWoken) {
    configASSERT(xStreamBuffer != nullptr);
    configASSERT(pvRxData != nullptr || xBufferLengthBytes == 0);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    StreamBuffer& buffer = *xStreamBuffer;
    const size_t read = copy_out(buffer, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    if (read > 0) {
        notify_from_isr(take_waiter(buffer.waiting_to_send), pxHigherPriorityTaskWoken);
    }
    return read;
}

// The two queries are made from interrupts as well (a receive path that checks its trigger
// level), so they mask interrupts rather than enter a task's critical section.
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) {
    configASSERT(xStreamBuffer != nullptr);
    InterruptMask mask;
    return xStreamBuffer->count;
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) {
    configASSERT(xStreamBuffer != nullptr);
    InterruptMask mask;
    return xStreamBuffer->size - xStreamBuffer->count;
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) {
    return xStreamBufferBytesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) {
    return xStreamBufferSpacesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) {
    configASSERT(xStreamBuffer != nullptr);
    CriticalSection section;
    StreamBuffer& buffer = *xStreamBuffer;
    // Only a buffer nobody waits on may be reset.
    if (buffer.waiting_to_receive != nullptr || buffer.waiting_to_send != nullptr) {
        return pdFAIL;
    }
    buffer.read_index = 0;
    buffer.count = 0;
    return pdPASS;
}

BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel) {
    configASSERT(xStreamBuffer != nullptr);
    const size_t level = xTriggerLevel == 0 ? 1 : xTriggerLevel;
    CriticalSection section;
    if (level > xStreamBuffer->size) {
        return pdFAIL;
    }
    xStreamBuffer->trigger_level = level;
    return pdPASS;
}
