#include "core/heap.h"

#include "FreeRTOS.h"
#include "core/board.h"
#include "core/check.h"
#include "core/heap_first_fit.h"
#include "stm32u5/core.h"
#include "task.h"

namespace {

constinit mavo::FirstFitHeap heap;

void check_thread_context() {
    if (stm32u5::core::in_exception()) {
        mavo_crash("memmgt in ISR");
    }
}

void* current_thread() {
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        return nullptr;
    }
    return xTaskGetCurrentTaskHandle();
}

// Heap work runs with task switching suspended, never with interrupts masked.
class SchedulerSuspended {
  public:
    SchedulerSuspended() { vTaskSuspendAll(); }
    ~SchedulerSuspended() { (void)xTaskResumeAll(); }
    SchedulerSuspended(const SchedulerSuspended&) = delete;
    SchedulerSuspended& operator=(const SchedulerSuspended&) = delete;
};

MavoBoardRegion heap_region() {
    const MavoBoardRegion region = mavo_board_heap_region();
    mavo_check(region.size != 0);
    return region;
}

void ensure_initialised() {
    if (!heap.initialised()) {
        const MavoBoardRegion region = heap_region();
        heap.init({region.start, region.size});
    }
}

} // namespace

extern "C" {

void* pvPortMalloc(size_t size) {
    check_thread_context();
    mavo::HeapFailure failure;
    void* memory;
    {
        SchedulerSuspended suspended;
        ensure_initialised();
        memory = heap.allocate(size, current_thread(), &failure);
    }
    if (memory == nullptr) {
        mavo_crash(failure == mavo::HeapFailure::ZeroSize ? "malloc(0)" : "out of memory");
    }
    mavo_check(reinterpret_cast<uintptr_t>(memory) % mavo::FirstFitHeap::kAlignment == 0);
    return memory;
}

void vPortFree(void* memory) {
    check_thread_context();
    if (memory == nullptr) {
        return;
    }
    SchedulerSuspended suspended;
    heap.release(memory, current_thread());
}

size_t xPortGetTotalHeapSize(void) {
    return heap_region().size;
}

size_t xPortGetFreeHeapSize(void) {
    return heap.free_bytes();
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    return heap.minimum_ever_free_bytes();
}

void* memmgr_alloc_from_pool(size_t size) {
    void* memory = mavo_board_pool_alloc(size);
    return memory != nullptr ? memory : pvPortMalloc(size);
}

void memmgr_heap_enable_thread_trace(MavoThreadId thread_id) {
    SchedulerSuspended suspended;
    ensure_initialised();
    heap.enable_thread_trace(thread_id);
}

void memmgr_heap_disable_thread_trace(MavoThreadId thread_id) {
    SchedulerSuspended suspended;
    ensure_initialised();
    heap.disable_thread_trace(thread_id);
}

size_t memmgr_heap_get_thread_memory(MavoThreadId thread_id) {
    SchedulerSuspended suspended;
    ensure_initialised();
    return heap.thread_memory(thread_id);
}

size_t memmgr_heap_get_payload_size(const void* memory) {
    return mavo::FirstFitHeap::block_size(memory) - mavo::FirstFitHeap::kHeaderSize;
}

} // extern "C"
