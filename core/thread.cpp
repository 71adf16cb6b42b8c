// Runtime threads.
#include "core/thread.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "FreeRTOS.h"
#include "core/board.h"
#include "core/check.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/mavo_string.h"
#include "core/sync.h"
#include "stm32u5/core.h"
#include "task.h"

struct MavoThreadStdout {
    MavoThreadStdoutWriteCallback write_callback;
    MavoString* buffer;
    void* context;
};

struct MavoThreadStdin {
    MavoThreadStdinReadCallback read_callback;
    MavoString* unread_buffer;
    void* context;
};

struct MavoThread {
    StaticTask_t container; // first: the thread, its kernel task and its id are one address
    StackType_t* stack_buffer;
    volatile MavoThreadState state;
    int32_t ret;
    MavoThreadCallback callback;
    void* context;
    MavoThreadStateCallback state_callback;
    void* state_context;
    MavoThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    MavoThreadPriority priority;
    size_t stack_size;
    size_t heap_size;
    MavoThreadStdout output;
    MavoThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

namespace {

constexpr const char* kTag = "MavoThread";
constexpr BaseType_t kThreadSlot = 1;  // thread-local storage slot of the MavoThread
constexpr UBaseType_t kFlagsIndex = 1; // notification index of the thread flags (0 is the kernel's)
constexpr size_t kMaxStackSize = 0x3FFFC; // the largest 16-bit word count, in bytes
constexpr uint32_t kScrubQueueLength = 8;
constexpr uint32_t kHeapTraceSettleMs = 33;

MavoMessageQueue* mavo_thread_scrub_message_queue = nullptr;

// Kernel thread memory, from the pool.
constexpr uint32_t kIdleStackWords = 128;
constexpr uint32_t kTimerStackWords = 256;

bool scheduler_started() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

MavoThread* thread_of(TaskHandle_t task) {
    return task ? static_cast<MavoThread*>(pvTaskGetThreadLocalStoragePointer(task, kThreadSlot))
                : nullptr;
}

void set_state(MavoThread* thread, MavoThreadState state) {
    thread->state = state;
    if (thread->state_callback) {
        thread->state_callback(thread, state, thread->state_context);
    }
}

// A joiner that sees Stopped may free the thread at once: the callback is read before.
void publish_stopped(MavoThread* thread) {
    const MavoThreadStateCallback callback = thread->state_callback;
    void* const context = thread->state_context;
    std::atomic_signal_fence(std::memory_order_seq_cst); // the reads stay before the store
    thread->state = MavoThreadStateStopped;
    if (callback) {
        callback(thread, MavoThreadStateStopped, context);
    }
}

void replace_text(char** field, const char* text) {
    free(*field);
    *field = text ? strdup(text) : nullptr;
}

void common_init(MavoThread* thread) {
    thread->output.buffer = mavo_string_alloc();
    thread->input.unread_buffer = mavo_string_alloc();

    MavoThread* parent = scheduler_started() ? mavo_thread_get_current() : nullptr;
    if (!scheduler_started()) {
        thread->appid = strdup("driver");
    } else if (parent && parent->appid) {
        thread->appid = strdup(parent->appid);
    } else {
        thread->appid = strdup("unknown");
    }
    thread->priority = MavoThreadPriorityNormal;

    switch (mavo_board_heap_trace()) {
    case MavoBoardHeapTraceAll:
        thread->heap_trace_enabled = true;
        break;
    case MavoBoardHeapTraceTree:
        if (xTaskGetCurrentTaskHandle() && parent) {
            thread->heap_trace_enabled = parent->heap_trace_enabled;
        }
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
}

void check_stopped(MavoThread* thread) {
    mavo_check(thread);
    mavo_check(thread->state == MavoThreadStateStopped);
}

void flush_output(MavoThread* thread) {
    MavoString* buffer = thread->output.buffer;
    const size_t size = mavo_string_size(buffer);
    if (size == 0) {
        return;
    }
    if (thread->output.write_callback) {
        thread->output.write_callback(mavo_string_get_cstr(buffer), size, thread->output.context);
    } else {
        mavo_log_tx(reinterpret_cast<const uint8_t*>(mavo_string_get_cstr(buffer)), size);
    }
    mavo_string_reset(buffer);
}

void report_heap_balance(MavoThread* thread) {
    mavo_delay_ms(kHeapTraceSettleMs);
    const MavoThreadId id = mavo_thread_get_id(thread);
    thread->heap_size = memmgr_heap_get_thread_memory(id);
    const char* name = thread->name ? thread->name : "Thread";
    const MavoLogLevel level = thread->heap_size ? MavoLogLevelError : MavoLogLevelInfo;
    mavo_log_print_format(level, kTag, "%s allocation balance: %lu", name,
                          static_cast<unsigned long>(thread->heap_size));
    memmgr_heap_disable_thread_trace(id);
}

void thread_body(void* context) {
    mavo_check(context);
    MavoThread* thread = static_cast<MavoThread*>(context);
    mavo_check(pvTaskGetThreadLocalStoragePointer(nullptr, kThreadSlot) == nullptr);
    vTaskSetThreadLocalStoragePointer(nullptr, kThreadSlot, thread);

    mavo_check(thread->state == MavoThreadStateStarting);
    set_state(thread, MavoThreadStateRunning);
    if (thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace(mavo_thread_get_id(thread));
    }

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) {
        mavo_crash("Service threads MUST NOT return");
    }
    if (thread->heap_trace_enabled) {
        report_heap_balance(thread);
    }
    mavo_check(thread->state == MavoThreadStateRunning);
    flush_output(thread);
    set_state(thread, MavoThreadStateStopping);

    MavoThread* self = thread;
    mavo_check(mavo_message_queue_put(mavo_thread_scrub_message_queue, &self, MavoWaitForever) ==
               MavoStatusOk);
    vTaskSuspend(nullptr);
    mavo_crash("You are doing it wrong");
}

} // namespace

extern "C" {

void mavo_thread_init(void) {
    mavo_thread_scrub_message_queue =
        mavo_message_queue_alloc(kScrubQueueLength, sizeof(MavoThread*));
}

MavoThread* mavo_thread_alloc(void) {
    auto* thread = static_cast<MavoThread*>(calloc(1, sizeof(MavoThread)));
    common_init(thread);
    return thread;
}

MavoThread* mavo_thread_alloc_ex(const char* name, uint32_t stack_size, MavoThreadCallback callback,
                                 void* context) {
    MavoThread* thread = mavo_thread_alloc();
    mavo_thread_set_name(thread, name);
    mavo_thread_set_stack_size(thread, stack_size);
    mavo_thread_set_callback(thread, callback);
    mavo_thread_set_context(thread, context);
    return thread;
}

MavoThread* mavo_thread_alloc_service(const char* name, uint32_t stack_size,
                                      MavoThreadCallback callback, void* context) {
    auto* thread = static_cast<MavoThread*>(memmgr_alloc_from_pool(sizeof(MavoThread)));
    common_init(thread);
    thread->stack_buffer = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    thread->is_service = true;
    mavo_thread_set_name(thread, name);
    mavo_thread_set_callback(thread, callback);
    mavo_thread_set_context(thread, context);
    return thread;
}

void mavo_thread_free(MavoThread* thread) {
    mavo_check(thread);
    mavo_check(!thread->is_service);
    mavo_check(thread->state == MavoThreadStateStopped);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    mavo_string_free(thread->output.buffer);
    mavo_string_free(thread->input.unread_buffer);
    free(thread);
}

void mavo_thread_set_name(MavoThread* thread, const char* name) {
    check_stopped(thread);
    replace_text(&thread->name, name);
}

void mavo_thread_set_appid(MavoThread* thread, const char* appid) {
    check_stopped(thread);
    replace_text(&thread->appid, appid);
}

void mavo_thread_set_stack_size(MavoThread* thread, size_t stack_size) {
    check_stopped(thread);
    mavo_check(stack_size != 0);
    mavo_check(stack_size <= kMaxStackSize);
    mavo_check(stack_size % 4 == 0);
    mavo_check(!thread->is_service);
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<StackType_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void mavo_thread_set_callback(MavoThread* thread, MavoThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void mavo_thread_set_context(MavoThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void mavo_thread_set_priority(MavoThread* thread, MavoThreadPriority priority) {
    check_stopped(thread);
    mavo_check(uint32_t(priority) <= MavoThreadPriorityIsr);
    thread->priority = priority;
}

void mavo_thread_set_current_priority(MavoThreadPriority priority) {
    mavo_check(uint32_t(priority) <= MavoThreadPriorityIsr);
    vTaskPrioritySet(nullptr, UBaseType_t(priority));
}

void mavo_thread_set_state_callback(MavoThread* thread, MavoThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void mavo_thread_set_signal_callback(MavoThread* thread, MavoThreadSignalCallback callback,
                                     void* context) {
    mavo_check(thread);
    mavo_check(thread->state == MavoThreadStateStopped || thread == mavo_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

MavoThreadSignalCallback mavo_thread_get_signal_callback(MavoThread* thread) {
    mavo_check(thread);
    return thread->signal_callback;
}

void* mavo_thread_get_signal_context(MavoThread* thread) {
    mavo_check(thread);
    return thread->signal_context;
}

MavoThreadState mavo_thread_get_state(MavoThread* thread) {
    mavo_check(thread);
    return thread->state;
}

int32_t mavo_thread_get_return_code(MavoThread* thread) {
    check_stopped(thread);
    return thread->ret;
}

MavoThreadId mavo_thread_get_id(MavoThread* thread) {
    mavo_check(thread);
    return thread;
}

MavoThreadId mavo_thread_get_current_id(void) {
    return xTaskGetCurrentTaskHandle();
}

MavoThread* mavo_thread_get_current(void) {
    return thread_of(xTaskGetCurrentTaskHandle());
}

const char* mavo_thread_get_appid(MavoThreadId thread_id) {
    if (stm32u5::core::get_ipsr() != 0 || !thread_id) {
        return "system";
    }
    MavoThread* thread = thread_of(static_cast<TaskHandle_t>(thread_id));
    return thread && thread->appid ? thread->appid : "system";
}

void mavo_thread_start(MavoThread* thread) {
    mavo_check(thread);
    mavo_check(thread->callback);
    mavo_check(thread->state == MavoThreadStateStopped);
    mavo_check(thread->stack_size != 0);
    set_state(thread, MavoThreadStateStarting);
    TaskHandle_t task = xTaskCreateStatic(
        thread_body, thread->name, uint32_t(thread->stack_size / sizeof(StackType_t)), thread,
        UBaseType_t(thread->priority), thread->stack_buffer, &thread->container);
    mavo_check(task == reinterpret_cast<TaskHandle_t>(&thread->container));
}

bool mavo_thread_join(MavoThread* thread) {
    mavo_check(thread);
    mavo_check(!thread->is_service);
    mavo_check(thread != mavo_thread_get_current());
    while (thread->state != MavoThreadStateStopped) {
        mavo_delay_tick(2);
    }
    return true;
}

void mavo_thread_yield(void) {
    mavo_check(stm32u5::core::get_ipsr() == 0);
    taskYIELD();
}

uint32_t mavo_thread_flags_set(MavoThreadId thread_id, uint32_t flags) {
    if (!thread_id || (flags & MavoFlagError)) {
        return MavoFlagErrorParameter;
    }
    auto task = static_cast<TaskHandle_t>(thread_id);
    if (mavo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        uint32_t previous = 0;
        xTaskGenericNotifyFromISR(task, kFlagsIndex, flags, eSetBits, &previous, &woken);
        portYIELD_FROM_ISR(woken);
        return previous | flags;
    }
    xTaskNotifyIndexed(task, kFlagsIndex, flags, eSetBits);
    // Read back: a woken thread of higher priority may already have taken some.
    return ulTaskNotifyValueClearIndexed(task, kFlagsIndex, 0);
}

uint32_t mavo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (stm32u5::core::get_ipsr() != 0) {
        return MavoFlagErrorISR;
    }
    if (flags & MavoFlagError) {
        return MavoFlagErrorParameter;
    }
    const uint32_t clear = (options & MavoFlagNoClear) ? 0 : flags;
    const auto satisfied = [flags, options](uint32_t value) {
        return (options & MavoFlagWaitAll) ? (value & flags) == flags : (value & flags) != 0;
    };
    const TickType_t start = xTaskGetTickCount();
    uint32_t remaining = timeout;
    // Bits are consumed only by a wait that succeeds: one that fails leaves them to the next.
    // The value is read, not waited for, so that bits kept from before count at once.
    for (;;) {
        if (satisfied(ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, 0))) {
            // Clearing returns the value just before, with whatever arrived meanwhile.
            return ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, clear);
        }
        uint32_t notified = 0;
        if (timeout == 0 ||
            xTaskNotifyWaitIndexed(kFlagsIndex, 0, 0, &notified, remaining) != pdPASS) {
            return timeout == 0 ? MavoFlagErrorResource : MavoFlagErrorTimeout;
        }
        const uint32_t elapsed = xTaskGetTickCount() - start;
        remaining = elapsed >= timeout ? 0 : timeout - elapsed;
    }
}

void mavo_thread_scrub(void) {
    for (;;) {
        MavoThread* thread = nullptr;
        mavo_check(mavo_message_queue_get(mavo_thread_scrub_message_queue, &thread,
                                          MavoWaitForever) == MavoStatusOk);
        vTaskDelete(reinterpret_cast<TaskHandle_t>(&thread->container));
        mavo_check(thread_of(reinterpret_cast<TaskHandle_t>(&thread->container)) == thread);
        vTaskSetThreadLocalStoragePointer(reinterpret_cast<TaskHandle_t>(&thread->container),
                                          kThreadSlot, nullptr);
        publish_stopped(thread);
    }
}

// Memory of the kernel's own threads, from the pool.
void vApplicationGetIdleTaskMemory(StaticTask_t** task, StackType_t** stack, uint32_t* words) {
    *task = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack =
        static_cast<StackType_t*>(memmgr_alloc_from_pool(kIdleStackWords * sizeof(StackType_t)));
    *words = kIdleStackWords;
}

void vApplicationGetTimerTaskMemory(StaticTask_t** task, StackType_t** stack, uint32_t* words) {
    *task = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack =
        static_cast<StackType_t*>(memmgr_alloc_from_pool(kTimerStackWords * sizeof(StackType_t)));
    *words = kTimerStackWords;
}
}
