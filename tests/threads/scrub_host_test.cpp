// The scrubber's last step on the host, with the kernel played by this file: once a joiner can
// see Stopped it may free the thread, so the scrubber must have read the thread's state callback
// before. The window between the two is a few instructions without any bus access, which no
// scenario on the simulated board can enter; a hardware watchpoint on the callback field (the
// host's debug registers, through perf_event_open) reports each read synchronously, together
// with the state the thread shows at that moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <map>
#include <utility>

#include "FreeRTOS.h"
#include "core/board.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/thread.h"
#include "stm32u5/reg.h"
#include "task.h"

namespace {

// ---- The kernel and the runtime around core/thread.cpp -------------------------------------

std::map<std::pair<TaskHandle_t, BaseType_t>, void*> g_slots;
MavoThread* g_scrub_queue_entry;
std::jmp_buf g_scrubber_exit;
int g_dummy_queue;
int g_current_task;

uint32_t no_core_register(MorvikCoreRegister) {
    return 0; // thread mode, nothing masked
}

} // namespace

namespace stm32u5 {
const MorvikBoardApi& board() {
    static MorvikBoardApi api = [] {
        MorvikBoardApi table{};
        table.get_core_register = no_core_register;
        return table;
    }();
    return api;
}
} // namespace stm32u5

extern "C" {

void mavo_delay_ms(uint32_t) {}
void mavo_delay_tick(uint32_t) {}
bool mavo_kernel_is_irq_or_masked(void) {
    return false;
}
MavoBoardHeapTrace mavo_board_heap_trace(void) {
    return MavoBoardHeapTraceNone;
}
void mavo_log_print_format(MavoLogLevel, const char*, const char*, ...) {}
void mavo_log_tx(const uint8_t*, size_t) {}
void* memmgr_alloc_from_pool(size_t size) {
    return calloc(1, size); // the runtime heap hands out zeroed memory
}
void memmgr_heap_enable_thread_trace(MavoThreadId) {}
void memmgr_heap_disable_thread_trace(MavoThreadId) {}
size_t memmgr_heap_get_thread_memory(MavoThreadId) {
    return SIZE_MAX;
}

MavoMessageQueue* mavo_message_queue_alloc(uint32_t, uint32_t) {
    return reinterpret_cast<MavoMessageQueue*>(&g_dummy_queue);
}
MavoStatus mavo_message_queue_put(MavoMessageQueue*, const void*, uint32_t) {
    return MavoStatusOk;
}
// Hands the scrubber one thread, then leaves its endless loop.
MavoStatus mavo_message_queue_get(MavoMessageQueue*, void* msg, uint32_t) {
    if (g_scrub_queue_entry == nullptr) {
        std::longjmp(g_scrubber_exit, 1);
    }
    *static_cast<MavoThread**>(msg) = g_scrub_queue_entry;
    g_scrub_queue_entry = nullptr;
    return MavoStatusOk;
}

TaskHandle_t xTaskCreateStatic(TaskFunction_t, const char* const, const configSTACK_DEPTH_TYPE,
                               void* const, UBaseType_t, StackType_t* const,
                               StaticTask_t* const pxTaskBuffer) {
    return reinterpret_cast<TaskHandle_t>(pxTaskBuffer);
}
void vTaskDelete(TaskHandle_t) {}
void vTaskSuspend(TaskHandle_t) {}
void vTaskPrioritySet(TaskHandle_t, UBaseType_t) {}
void vPortYield(void) {}
TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    return reinterpret_cast<TaskHandle_t>(&g_current_task);
}
BaseType_t xTaskGetSchedulerState(void) {
    return taskSCHEDULER_RUNNING;
}
TickType_t xTaskGetTickCount(void) {
    return 0;
}
void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value) {
    g_slots[{task, index}] = value;
}
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index) {
    auto found = g_slots.find({task, index});
    return found == g_slots.end() ? nullptr : found->second;
}
BaseType_t xTaskGenericNotify(TaskHandle_t, UBaseType_t, uint32_t, eNotifyAction, uint32_t*) {
    return pdPASS;
}
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t, UBaseType_t, uint32_t, eNotifyAction, uint32_t*,
                                     BaseType_t*) {
    return pdPASS;
}
BaseType_t xTaskGenericNotifyWait(UBaseType_t, uint32_t, uint32_t, uint32_t*, TickType_t) {
    return pdFAIL;
}
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t, UBaseType_t, uint32_t) {
    return 0;
}

} // extern "C"

namespace {

// ---- The watchpoint --------------------------------------------------------------------------

MavoThread* g_watched;
volatile sig_atomic_t g_reads;
volatile sig_atomic_t g_reads_after_stopped;
int g_stopped_calls;

void on_watchpoint(int, siginfo_t*, void*) {
    g_reads = g_reads + 1;
    if (mavo_thread_get_state(g_watched) == MavoThreadStateStopped) {
        g_reads_after_stopped = g_reads_after_stopped + 1;
    }
}

void count_stopped(MavoThread*, MavoThreadState state, void*) {
    if (state == MavoThreadStateStopped) {
        g_stopped_calls++;
    }
}

// A synchronous SIGTRAP on every access to the 8 bytes at `address` by this thread; -1 when
// the machine offers no debug registers to user space.
int watch(const void* address) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_type = HW_BREAKPOINT_RW;
    attr.bp_addr = reinterpret_cast<uintptr_t>(address);
    attr.bp_len = HW_BREAKPOINT_LEN_8;
    attr.sample_period = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.sigtrap = 1;
    attr.remove_on_exec = 1;
    attr.disabled = 1;
    return int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

// Where the thread object keeps its state callback: the one word that holds its address.
const void* find_callback_field(MavoThread* thread, MavoThreadStateCallback callback) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(thread);
    const size_t size = malloc_usable_size(thread);
    const void* found = nullptr;
    for (size_t at = 0; at + sizeof callback <= size; at += alignof(MavoThreadStateCallback)) {
        if (std::memcmp(bytes + at, &callback, sizeof callback) == 0) {
            EXPECT_EQ(found, nullptr) << "the callback's address appears twice";
            found = bytes + at;
        }
    }
    return found;
}

int32_t body(void*) {
    return 0;
}

TEST(ThreadScrubber, ReadsTheStateCallbackBeforeItPublishesStopped) {
    mavo_thread_init();
    MavoThread* thread = mavo_thread_alloc_ex("Worker", 1024, body, nullptr);
    mavo_thread_set_state_callback(thread, count_stopped);
    mavo_thread_start(thread); // Starting: the fake kernel runs no task
    const auto task = reinterpret_cast<TaskHandle_t>(mavo_thread_get_id(thread));
    vTaskSetThreadLocalStoragePointer(task, 1, thread); // as the thread's body would have

    const void* field = find_callback_field(thread, count_stopped);
    ASSERT_NE(field, nullptr);
    const int event = watch(field);
    if (event < 0) {
        GTEST_SKIP() << "no hardware watchpoints here: " << std::strerror(errno);
    }
    struct sigaction action {};
    action.sa_sigaction = on_watchpoint;
    action.sa_flags = SA_SIGINFO;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGTRAP, &action, &previous), 0);

    g_watched = thread;
    g_scrub_queue_entry = thread;
    ioctl(event, PERF_EVENT_IOC_ENABLE, 0);
    if (setjmp(g_scrubber_exit) == 0) {
        mavo_thread_scrub();
    }
    ioctl(event, PERF_EVENT_IOC_DISABLE, 0);
    close(event);
    sigaction(SIGTRAP, &previous, nullptr);

    EXPECT_GE(g_reads, 1) << "the scrubber never read the callback";
    EXPECT_EQ(g_reads_after_stopped, 0) << "the callback was read after Stopped was visible";
    EXPECT_EQ(g_stopped_calls, 1);
    EXPECT_EQ(mavo_thread_get_state(thread), MavoThreadStateStopped);
    mavo_thread_free(thread);
}

} // namespace
