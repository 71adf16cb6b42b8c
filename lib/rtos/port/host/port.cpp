// The kernel's port for the simulated board.
//
// Every task runs on a host thread of its own with a generous host stack; the task's
// declared stack stays the application's, for its accounting. Exactly one host thread runs
// image code at a time: it holds the baton, and hands it on in the PendSV handler, where a
// context switch happens. A thread that gave the baton away waits for its own, inside its
// PendSV handler; when it is switched in again, that handler returns. Exceptions run on the
// thread that holds the baton, as the board takes them there.
//
// The baton passes only where the scheduler decides, so host timing never changes what runs.
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "FreeRTOS.h"
#include "stm32u5/core.h"
#include "stm32u5/reg.h"
#include "task.h"

// The core clock out of reset. The system start-up code owns this variable and replaces this
// definition with its own.
extern "C" {
__attribute__((weak)) uint32_t SystemCoreClock = 4'000'000u;
}

namespace {

namespace core = stm32u5::core;

// System control space of the Cortex-M33.
constexpr uint32_t kIcsr = 0xE000ED04;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kShpr3 = 0xE000ED20; // bytes: PendSV priority at 23:16, SysTick at 31:24
constexpr uint32_t kSysTickCtrl = 0xE000E010;
constexpr uint32_t kSysTickLoad = 0xE000E014;
constexpr uint32_t kSysTickVal = 0xE000E018;
constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickInterrupt = 1u << 1;
constexpr uint32_t kSysTickProcessorClock = 1u << 2;
constexpr uint32_t kNvicIpr = 0xE000E400;
constexpr uint32_t kFirstIrq = 16;

// Virtual time a context switch costs: the register saves and restores of the device.
constexpr uint32_t kContextSwitchCycles = 48;

constexpr size_t kHostStackBytes = 1u << 20;
// Above the task's own use the thread library keeps its records; the painted band covers
// them so that the declared depth is always measured in painted memory.
constexpr size_t kThreadRecordAllowance = 64u * 1024;
constexpr uint32_t kPaint = 0xA5A5A5A5u;

struct HostTask {
    sem_t baton;
    sem_t started;
    pthread_t thread{};
    bool exit_requested = false;
    jmp_buf exit_point;
    TaskFunction_t code = nullptr;
    void* parameters = nullptr;
    uint8_t* mapping = nullptr;
    size_t mapping_bytes = 0;
    uint8_t* stack_low = nullptr;
    uint8_t* stack_high = nullptr;
    uint8_t* painted_low = nullptr; // the lowest address painted at creation
    uintptr_t entry_frame = 0;      // where the task's own stack use begins
};

HostTask* g_running = nullptr; // whose thread holds the baton
HostTask g_main;               // the start-up thread, which gives the baton away for good

// Nesting of task critical sections. Until the scheduler starts it is held high, so that
// critical sections of start-up code leave interrupts masked until the first task runs.
UBaseType_t g_critical_nesting = 0xaaaaaaaa;

void pend_pendsv() {
    stm32u5::bus_write(kIcsr, kIcsrPendSvSet, 4);
}

[[noreturn]] void end_thread(HostTask& self) {
    longjmp(self.exit_point, 1);
}

void wait_for_baton(HostTask& self) {
    while (sem_wait(&self.baton) != 0) {
    }
    if (self.exit_requested) {
        end_thread(self);
    }
    // Only the thread the baton was handed to may go on running image code.
    configASSERT(g_running == &self);
}

void switch_to(HostTask& next) {
    HostTask& self = *g_running;
    g_running = &next;
    sem_post(&next.baton);
    wait_for_baton(self);
}

[[noreturn]] void run_task(HostTask& task) {
    // Switched in by PendSV: that exception ends here, on this thread.
    if (core::get_ipsr() != 0) {
        stm32u5::board().exception_return();
    }
    portENABLE_INTERRUPTS(); // takes whatever became pending meanwhile
    task.code(task.parameters);
    // A task function must never return.
    configASSERT(false);
    vTaskDelete(nullptr);
    for (;;) {
    }
}

void* host_thread_main(void* argument) {
    HostTask& task = *static_cast<HostTask*>(argument);
    task.entry_frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (setjmp(task.exit_point) == 0) {
        sem_post(&task.started);
        wait_for_baton(task);
        run_task(task);
    }
    return nullptr;
}

void paint_stack(HostTask& task, configSTACK_DEPTH_TYPE depth) {
    const size_t band = depth * sizeof(StackType_t) + kThreadRecordAllowance;
    const size_t size = size_t(task.stack_high - task.stack_low);
    task.painted_low = task.stack_high - (band < size ? band : size);
    memset(task.painted_low, kPaint & 0xFF, size_t(task.stack_high - task.painted_low));
}

void start_tick() {
    stm32u5::bus_write(kSysTickCtrl, 0, 4);
    stm32u5::bus_write(kSysTickLoad, configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1u, 4);
    stm32u5::bus_write(kSysTickVal, 0, 4);
    stm32u5::bus_write(kSysTickCtrl, kSysTickProcessorClock | kSysTickInterrupt | kSysTickEnable,
                       4);
}

void set_kernel_exception_priorities() {
    const uint32_t others = stm32u5::bus_read(kShpr3, 4) & 0x0000FFFFu;
    const uint32_t lowest = configKERNEL_INTERRUPT_PRIORITY;
    stm32u5::bus_write(kShpr3, others | (lowest << 16) | (lowest << 24), 4);
}

} // namespace

// --- Task contexts ----------------------------------------------------------------------------

void* pvPortCreateTaskContext(TaskFunction_t pxCode, void* pvParameters, StackType_t*,
                              configSTACK_DEPTH_TYPE uxStackDepth) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // A guard page, the host stack, and a page for this record at the top.
    const size_t bytes = page + kHostStackBytes + page;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    auto* base = static_cast<uint8_t*>(memory);
    mprotect(base, page, PROT_NONE);
    auto* task = new (base + page + kHostStackBytes) HostTask{};
    task->mapping = base;
    task->mapping_bytes = bytes;
    task->stack_low = base + page;
    task->stack_high = base + page + kHostStackBytes;
    task->code = pxCode;
    task->parameters = pvParameters;
    sem_init(&task->baton, 0, 0);
    sem_init(&task->started, 0, 0);
    paint_stack(*task, uxStackDepth);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, task->stack_low, kHostStackBytes);
    const int error = pthread_create(&task->thread, &attributes, host_thread_main, task);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        sem_destroy(&task->baton);
        sem_destroy(&task->started);
        munmap(base, bytes);
        return nullptr;
    }
    // The new thread is parked, waiting for the baton, before the creator goes on.
    while (sem_wait(&task->started) != 0) {
    }
    return task;
}

void vPortDeleteTaskContext(void* pvContext) {
    auto* task = static_cast<HostTask*>(pvContext);
    configASSERT(task != g_running);
    task->exit_requested = true;
    sem_post(&task->baton);
    pthread_join(task->thread, nullptr);
    sem_destroy(&task->baton);
    sem_destroy(&task->started);
    munmap(task->mapping, task->mapping_bytes);
}

// The host stack a task used, against the depth it declared: the declared depth minus the
// deepest host use since the task started, never below 0. The deepest use is the lowest
// painted word that changed; the search starts below the declared depth, so that a frame
// reaching past it is seen even where it left words unwritten. Host code (and the board's
// code that runs on the task's thread) takes more stack than the device would, so this is
// an upper bound of the device's use, not a measure of it.
UBaseType_t uxPortGetStackHighWaterMark(void* pvContext, configSTACK_DEPTH_TYPE uxStackDepth) {
    const auto* task = static_cast<const HostTask*>(pvContext);
    const uintptr_t top = task->entry_frame & ~uintptr_t(sizeof(StackType_t) - 1);
    const uintptr_t declared_bottom = top - uxStackDepth * sizeof(StackType_t);
    for (uintptr_t at = uintptr_t(task->painted_low); at < top; at += sizeof(StackType_t)) {
        if (*reinterpret_cast<const volatile StackType_t*>(at) != kPaint) {
            return at <= declared_bottom
                       ? 0
                       : UBaseType_t((at - declared_bottom) / sizeof(StackType_t));
        }
    }
    return uxStackDepth;
}

// --- Scheduler start and exceptions ------------------------------------------------------------

BaseType_t xPortStartScheduler(void) {
    set_kernel_exception_priorities();
    start_tick();
    g_critical_nesting = 0;
    sem_init(&g_main.baton, 0, 0);
    g_running = &g_main;
    // The start-up thread waits here for ever; the first task unmasks interrupts.
    switch_to(*static_cast<HostTask*>(pvTaskGetCurrentPortContext()));
    return pdFALSE;
}

extern "C" void xPortPendSVHandler(void) {
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        return;
    }
    const UBaseType_t mask = ulPortRaiseBASEPRI();
    vTaskSwitchContext();
    auto* next = static_cast<HostTask*>(pvTaskGetCurrentPortContext());
    vPortSetBASEPRI(mask);
    if (next != g_running) {
        core::spend_cycles(kContextSwitchCycles);
        switch_to(*next);
    }
}

extern "C" void xPortSysTickHandler(void) {
    const UBaseType_t mask = ulPortRaiseBASEPRI();
    if (xTaskIncrementTick() != pdFALSE) {
        pend_pendsv();
    }
    vPortSetBASEPRI(mask);
}

extern "C" void vPortSVCHandler(void) {
    // Nothing on this port issues SVC.
    configASSERT(false);
}

// --- Masks, critical sections, yield ------------------------------------------------------------

UBaseType_t ulPortRaiseBASEPRI(void) {
    const uint32_t before = core::get_basepri();
    // Never lowers a stricter mask that is already in place.
    if (before == 0 || before > configMAX_SYSCALL_INTERRUPT_PRIORITY) {
        core::set_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    }
    return before;
}

void vPortSetBASEPRI(UBaseType_t ulNewMask) {
    core::set_basepri(uint32_t(ulNewMask));
}

void vPortEnterCritical(void) {
    portDISABLE_INTERRUPTS();
    ++g_critical_nesting;
    // Interrupts use the ...FROM_ISR form, which nests through its return value.
    if (g_critical_nesting == 1) {
        configASSERT(!core::in_exception());
    }
}

void vPortExitCritical(void) {
    configASSERT(g_critical_nesting != 0);
    if (--g_critical_nesting == 0) {
        portENABLE_INTERRUPTS();
    }
}

void vPortYield(void) {
    pend_pendsv();
}

BaseType_t xPortIsInsideInterrupt(void) {
    return core::in_exception() ? pdTRUE : pdFALSE;
}

void vPortValidateInterruptPriority(void) {
    const uint32_t exception = core::get_ipsr();
    if (exception >= kFirstIrq) {
        const uint32_t priority = stm32u5::bus_read(kNvicIpr + (exception - kFirstIrq), 1);
        configASSERT(priority >= configMAX_SYSCALL_INTERRUPT_PRIORITY);
    }
}
