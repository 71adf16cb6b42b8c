// Scheduling scenarios: preemption, interrupts that wake tasks, timeouts in ticks, time
// slicing, suspension, deletion, priorities, scheduler suspension, critical sections,
// names and local storage, stack accounting, and many tasks created and deleted.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "FreeRTOS.h"

#include "event_groups.h"
#include "queue.h"
#include "rtos_test.h"
#include "semphr.h"
#include "stm32u5/core.h"
#include "stm32u5/reg.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

using namespace rtos_test;
namespace core = stm32u5::core;

namespace {

constexpr uint32_t kIrq = 5;
constexpr uint8_t kKernelSafePriority = 0x60;
constexpr uint8_t kUrgentPriority = 0x20; // above the kernel's mask: may not call the kernel

const char* state_name(eTaskState state) {
    switch (state) {
    case eRunning:
        return "running";
    case eReady:
        return "ready";
    case eBlocked:
        return "blocked";
    case eSuspended:
        return "suspended";
    case eDeleted:
        return "deleted";
    case eInvalid:
        break;
    }
    return "invalid";
}

SemaphoreHandle_t g_semaphore;
TickType_t g_t0;
bool g_isr_yields;

TickType_t since_t0() {
    return xTaskGetTickCount() - g_t0;
}

// --- A give readies the waiter; it runs at once only when it outranks the giver ---------------

void waiter(void*) {
    trace("W:wait");
    xSemaphoreTake(g_semaphore, portMAX_DELAY);
    trace("W:got@%lu", static_cast<unsigned long>(since_t0()));
    vTaskSuspend(nullptr);
}

void giver(void*) {
    trace("G:give");
    xSemaphoreGive(g_semaphore);
    trace("G:after");
    vTaskDelay(2);
    finish_with_order();
}

void give_wakes_higher() {
    g_semaphore = xSemaphoreCreateBinary();
    spawn("W", 20, waiter);
    spawn("G", 10, giver);
}

void give_wakes_equal() {
    g_semaphore = xSemaphoreCreateBinary();
    spawn("W", 10, waiter);
    spawn("G", 10, giver);
}

// --- An interrupt gives; the woken task runs on the interrupt's exit when it asks ---------------

void give_from_isr() {
    BaseType_t woken = pdFALSE;
    trace("isr");
    xSemaphoreGiveFromISR(g_semaphore, &woken);
    trace(woken != pdFALSE ? "isr:woken" : "isr:not-woken");
    if (g_isr_yields) {
        portYIELD_FROM_ISR(woken);
    }
}

void interrupted(void*) {
    g_t0 = xTaskGetTickCount();
    trace("L:pend");
    pend_irq(kIrq);
    trace("L:after");
    spin_until_tick(g_t0 + 3);
    finish_with_order();
}

void isr_give(bool yields, uint8_t priority) {
    g_isr_yields = yields;
    g_semaphore = xSemaphoreCreateBinary();
    enable_irq(kIrq, priority, give_from_isr);
    spawn("W", 20, waiter);
    spawn("L", 10, interrupted);
}

void isr_give_yields() {
    isr_give(true, kKernelSafePriority);
}
void isr_give_without_yield() {
    isr_give(false, kKernelSafePriority);
}
void isr_above_kernel_mask() {
    isr_give(true, kUrgentPriority);
}

// --- Timeouts count ticks: N ticks from mid-tick end at the N-th tick interrupt ---------------

SemaphoreHandle_t g_empty_semaphore;
SemaphoreHandle_t g_held_mutex;
QueueHandle_t g_empty_queue;
QueueHandle_t g_full_queue;
EventGroupHandle_t g_group;
StreamBufferHandle_t g_stream;

struct Wait {
    const char* name;
    bool (*wait)(TickType_t ticks); // true when the wait was satisfied
};

const Wait kWaits[] = {
    {"delay",
     [](TickType_t t) {
         vTaskDelay(t);
         return true;
     }},
    {"semaphore", [](TickType_t t) { return xSemaphoreTake(g_empty_semaphore, t) == pdPASS; }},
    {"mutex", [](TickType_t t) { return xSemaphoreTake(g_held_mutex, t) == pdPASS; }},
    {"receive",
     [](TickType_t t) {
         uint32_t item;
         return xQueueReceive(g_empty_queue, &item, t) == pdPASS;
     }},
    {"send",
     [](TickType_t t) {
         const uint32_t item = 7;
         return xQueueSend(g_full_queue, &item, t) == pdPASS;
     }},
    {"take", [](TickType_t t) { return ulTaskNotifyTakeIndexed(0, pdTRUE, t) != 0; }},
    {"notify", [](TickType_t t) { return xTaskNotifyWaitIndexed(2, 0, 0, nullptr, t) == pdTRUE; }},
    {"bits",
     [](TickType_t t) { return xEventGroupWaitBits(g_group, 1, pdFALSE, pdFALSE, t) != 0; }},
    {"stream",
     [](TickType_t t) {
         uint8_t byte;
         return xStreamBufferReceive(g_stream, &byte, 1, t) != 0;
     }},
};

void holds_mutex(void*) {
    xSemaphoreTake(g_held_mutex, 0);
    vTaskSuspend(nullptr);
}

void measures_timeouts(void*) {
    for (const Wait& wait : kWaits) {
        for (TickType_t ticks : {1u, 2u, 3u, 10u}) {
            move_to_mid_tick();
            const TickType_t start = xTaskGetTickCount();
            const bool satisfied = wait.wait(ticks);
            trace("%s/%lu:%lu%s", wait.name, static_cast<unsigned long>(ticks),
                  static_cast<unsigned long>(xTaskGetTickCount() - start), satisfied ? "+" : "-");
        }
    }
    finish_with_order();
}

void timeouts() {
    g_empty_semaphore = xSemaphoreCreateBinary();
    g_held_mutex = xSemaphoreCreateMutex();
    g_empty_queue = xQueueCreate(2, sizeof(uint32_t));
    g_full_queue = xQueueCreate(1, sizeof(uint32_t));
    const uint32_t item = 1;
    xQueueSend(g_full_queue, &item, 0);
    g_group = xEventGroupCreate();
    g_stream = xStreamBufferCreate(8, 1);
    spawn("Holder", 20, holds_mutex);
    spawn("Measure", 10, measures_timeouts);
}

// A wake that finds the item already taken again waits only for the time that is left.
TaskHandle_t g_thief;

void thief(void*) {
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
    vTaskDelay(3);
    const uint32_t item = 1;
    uint32_t back;
    xQueueSend(g_empty_queue, &item, 0);    // readies the receiver...
    xQueueReceive(g_empty_queue, &back, 0); // ...and takes the item before it runs
    trace("T:stole@%lu", static_cast<unsigned long>(since_t0()));
    vTaskSuspend(nullptr);
}

void robbed_receiver(void*) {
    move_to_mid_tick();
    g_t0 = xTaskGetTickCount();
    xTaskNotifyGive(g_thief);
    uint32_t item;
    const BaseType_t got = xQueueReceive(g_empty_queue, &item, 10);
    trace("R:%s@%lu", got == pdPASS ? "got" : "timeout", static_cast<unsigned long>(since_t0()));
    finish_with_order();
}

void timeout_after_stolen_wake() {
    g_empty_queue = xQueueCreate(1, sizeof(uint32_t));
    g_thief = spawn("T", 15, thief);
    spawn("R", 10, robbed_receiver);
}

// --- Equal priorities share the processor at tick boundaries ------------------------------------

const char* g_last_runner;
int g_segments;

void slicer(void* argument) {
    const char* name = static_cast<const char*>(argument);
    for (;;) {
        if (g_last_runner != name) {
            g_last_runner = name;
            trace("%s@%lu", name, static_cast<unsigned long>(xTaskGetTickCount()));
            if (++g_segments == 8) {
                finish_with_order();
            }
        }
        core::spend_cycles(200);
    }
}

void starved(void*) {
    trace("Z:ran");
    vTaskSuspend(nullptr);
}

void time_slicing() {
    spawn("A", 5, slicer, const_cast<char*>("A"));
    spawn("B", 5, slicer, const_cast<char*>("B"));
    spawn("Z", 4, starved);
}

int g_yields;

void yielder(void* argument) {
    for (;;) {
        trace("%s", static_cast<const char*>(argument));
        if (++g_yields == 9) {
            finish_with_order();
        }
        taskYIELD();
    }
}

void yield_rotates() {
    spawn("A", 5, yielder, const_cast<char*>("A"));
    spawn("B", 5, yielder, const_cast<char*>("B"));
    spawn("C", 5, yielder, const_cast<char*>("C"));
}

// --- Suspend and resume ------------------------------------------------------------------------

volatile unsigned g_count;
TaskHandle_t g_counter;

void counter(void*) {
    for (;;) {
        g_count = g_count + 1;
        vTaskDelay(1);
    }
}

void suspends_self(void*) {
    trace("H:suspend");
    vTaskSuspend(nullptr);
    trace("H:resumed");
    vTaskSuspend(nullptr);
}

void blocked_on_semaphore(void*) {
    xSemaphoreTake(g_semaphore, portMAX_DELAY);
    trace("B:got");
    vTaskSuspend(nullptr);
}

void suspend_controller(void*) {
    vTaskDelay(3);
    vTaskSuspend(g_counter);
    const unsigned before = g_count;
    trace("counter:%s", state_name(eTaskGetState(g_counter)));
    vTaskDelay(5);
    trace("ran-while-suspended:%u", g_count - before);
    vTaskResume(g_counter);
    trace("counter:%s", state_name(eTaskGetState(g_counter)));
    vTaskDelay(3);
    trace("ran-after-resume:%s", g_count > before ? "yes" : "no");

    TaskHandle_t high = spawn("H", 20, suspends_self);
    vTaskResume(high);
    trace("C:after-resume");

    TaskHandle_t blocked = spawn("B", 20, blocked_on_semaphore);
    vTaskResume(blocked); // not suspended: stays blocked
    trace("blocked:%s", state_name(eTaskGetState(blocked)));
    xSemaphoreGive(g_semaphore);
    finish_with_order();
}

void suspend_resume() {
    g_semaphore = xSemaphoreCreateBinary();
    g_counter = spawn("Count", 5, counter);
    spawn("C", 10, suspend_controller);
}

// --- Deletion ---------------------------------------------------------------------------------

QueueHandle_t g_queue;

void deletes_self(void*) {
    trace("D:run");
    vTaskDelete(nullptr);
    trace("D:after-delete");
}

void receives_forever(void*) {
    uint32_t item;
    xQueueReceive(g_queue, &item, portMAX_DELAY);
    trace("B:got");
}

void never_runs(void*) {
    trace("N:ran");
}

void delete_controller(void*) {
    const UBaseType_t tasks = uxTaskGetNumberOfTasks();
    TaskHandle_t self_deleted = spawn("D", 15, deletes_self);
    trace("D:%s", state_name(eTaskGetState(self_deleted)));
    trace("tasks:+%lu", static_cast<unsigned long>(uxTaskGetNumberOfTasks() - tasks));
    vTaskDelay(2); // the idle task frees it
    trace("tasks:+%lu", static_cast<unsigned long>(uxTaskGetNumberOfTasks() - tasks));

    vTaskDelete(spawn("B", 15, receives_forever));
    const uint32_t item = 1;
    xQueueSend(g_queue, &item, 0);
    vTaskDelay(2);
    trace("queued:%lu", static_cast<unsigned long>(uxQueueMessagesWaiting(g_queue)));

    vTaskDelete(spawn("N", 5, never_runs));
    vTaskDelay(3);
    trace("tasks:+%lu", static_cast<unsigned long>(uxTaskGetNumberOfTasks() - tasks));
    finish_with_order();
}

void deletion() {
    g_queue = xQueueCreate(1, sizeof(uint32_t));
    spawn("C", 10, delete_controller);
}

// --- Many tasks created and deleted: no host stack and no memory is left behind ------------------

constexpr int kCycles = 400;
unsigned g_runs;
StaticTask_t g_cycle_tcb;
StackType_t g_cycle_stack[256];

#if MORVIK_HOST_BOARD
// Every task's host stack lies above an inaccessible guard page of its own: the number of
// such pages mapped is the number of host stacks.
int host_stack_guards() {
    FILE* maps = fopen("/proc/self/maps", "r");
    const auto page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    int count = 0;
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long low = 0, high = 0;
        char permissions[8] = {};
        if (sscanf(line, "%lx-%lx %7s", &low, &high, permissions) == 3 &&
            strcmp(permissions, "---p") == 0 && high - low == page) {
            ++count;
        }
    }
    fclose(maps);
    return count;
}
#endif

void cycle_child(void* deletes_itself) {
    ++g_runs;
    if (deletes_itself != nullptr) {
        vTaskDelete(nullptr);
    }
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
}

void cycles_controller(void*) {
#if MORVIK_HOST_BOARD
    const int stacks = host_stack_guards();
#endif
    const size_t blocks = heap_live_blocks();
    for (int i = 0; i < kCycles; ++i) {
        if (i % 2 == 0) {
            xTaskCreate(cycle_child, "Dyn", 256, &g_runs, 15, nullptr);
        } else {
            vTaskDelete(xTaskCreateStatic(cycle_child, "Static", 256, nullptr, 15, g_cycle_stack,
                                          &g_cycle_tcb));
        }
        if (i % 20 == 19) {
            vTaskDelay(1); // lets the idle task free the ones that deleted themselves
        }
    }
    vTaskDelay(2);
    say("runs: %u", g_runs);
#if MORVIK_HOST_BOARD
    say("host stacks: %d -> %d", stacks, host_stack_guards());
#endif
    say("heap blocks: %lu -> %lu", static_cast<unsigned long>(blocks),
        static_cast<unsigned long>(heap_live_blocks()));
    finish();
}

void create_delete_cycles() {
    spawn("C", 10, cycles_controller);
}

// --- Priorities ---------------------------------------------------------------------------------

void runs_and_suspends(void* argument) {
    trace("%s:run", static_cast<const char*>(argument));
    vTaskSuspend(nullptr);
}

void priority_controller(void*) {
    TaskHandle_t low = spawn("L", 5, runs_and_suspends, const_cast<char*>("L"));
    trace("get(L):%lu", static_cast<unsigned long>(uxTaskPriorityGet(low)));
    vTaskPrioritySet(low, 12); // now outranks this task: runs at once
    trace("C:after-raise get(L):%lu", static_cast<unsigned long>(uxTaskPriorityGet(low)));
    spawn("M", 8, runs_and_suspends, const_cast<char*>("M"));
    vTaskPrioritySet(nullptr, 6); // below M: M runs at once
    trace("C:after-lower get:%lu", static_cast<unsigned long>(uxTaskPriorityGet(nullptr)));
    finish_with_order();
}

void priorities() {
    spawn("C", 10, priority_controller);
}

// --- Scheduler suspension ------------------------------------------------------------------------

const char* scheduler_state() {
    switch (xTaskGetSchedulerState()) {
    case taskSCHEDULER_SUSPENDED:
        return "suspended";
    case taskSCHEDULER_RUNNING:
        return "running";
    default:
        return "not-started";
    }
}

void suspension_controller(void*) {
    vTaskDelay(1);
    g_t0 = xTaskGetTickCount();
    vTaskSuspendAll();
    trace("scheduler:%s", scheduler_state());
    xSemaphoreGive(g_semaphore);
    trace("C:gave");
    spend_ticks(3);
    trace("tick:+%lu", static_cast<unsigned long>(since_t0()));
    vTaskSuspendAll();
    trace("inner-resume:%ld", static_cast<long>(xTaskResumeAll()));
    trace("scheduler:%s", scheduler_state());
    const BaseType_t yielded = xTaskResumeAll();
    trace("C:resumed:%ld tick:+%lu", static_cast<long>(yielded),
          static_cast<unsigned long>(since_t0()));
    finish_with_order();
}

void scheduler_suspension() {
    g_semaphore = xSemaphoreCreateBinary();
    spawn("W", 20, waiter);
    spawn("C", 10, suspension_controller);
}

// --- Critical sections
// ----------------------------------------------------------------------------

volatile int g_masked_runs;
volatile int g_urgent_runs;

void masked_isr() {
    g_masked_runs = g_masked_runs + 1;
}
void urgent_isr() {
    g_urgent_runs = g_urgent_runs + 1;
}

void isr_critical_section() {
    const UBaseType_t saved = taskENTER_CRITICAL_FROM_ISR();
    const uint32_t inside = core::get_basepri();
    taskEXIT_CRITICAL_FROM_ISR(saved);
    trace("isr:%02x>%02x", unsigned(inside), unsigned(core::get_basepri()));
}

void critical_task(void*) {
    trace("task-mask:%02x", unsigned(core::get_basepri()));
    enable_irq(7, kKernelSafePriority, masked_isr);
    enable_irq(8, 0x30, urgent_isr);
    taskENTER_CRITICAL();
    taskENTER_CRITICAL();
    trace("basepri:%02x", unsigned(core::get_basepri()));
    pend_irq(7);
    pend_irq(8);
    trace("inner:%d urgent:%d", g_masked_runs, g_urgent_runs);
    taskEXIT_CRITICAL();
    trace("outer:%d", g_masked_runs);
    taskEXIT_CRITICAL();
    trace("after:%d basepri:%02x", g_masked_runs, unsigned(core::get_basepri()));
    enable_irq(9, kKernelSafePriority, isr_critical_section);
    pend_irq(9);
    finish_with_order();
}

void critical_sections() {
    g_queue = xQueueCreate(1, sizeof(uint32_t)); // a kernel call before the start masks
    trace("start-mask:%02x", unsigned(core::get_basepri()));
    spawn("C", 10, critical_task);
}

// --- Names, handles and local storage -----------------------------------------------------------

StaticTask_t g_named_tcb;
StackType_t g_named_stack[1024]; // formatting the trace takes about 2 KiB on the device
int g_slot_values[2];

void stores_locally(void*) {
    vTaskSetThreadLocalStoragePointer(nullptr, 1, &g_slot_values[1]);
    vTaskSuspend(nullptr);
}

void names_task(void*) {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    trace("self:%s", pcTaskGetName(nullptr));
    trace("handle-is-buffer:%s",
          self == reinterpret_cast<TaskHandle_t>(&g_named_tcb) ? "yes" : "no");
    TaskHandle_t longer = spawn("AbcdefghijklmnopqrstuvwxyzAbcdef", 1, stores_locally);
    trace("truncated:%s", pcTaskGetName(longer));
    TaskHandle_t idle = xTaskGetIdleTaskHandle();
    trace("idle:%s/%lu", pcTaskGetName(idle), static_cast<unsigned long>(uxTaskPriorityGet(idle)));
    TaskHandle_t timers = xTimerGetTimerDaemonTaskHandle();
    trace("timers:%s/%lu", pcTaskGetName(timers),
          static_cast<unsigned long>(uxTaskPriorityGet(timers)));

    vTaskSetThreadLocalStoragePointer(nullptr, 1, &g_slot_values[0]);
    vTaskDelay(1); // the other task sets its own slot 1
    trace("slot1-own:%s",
          pvTaskGetThreadLocalStoragePointer(nullptr, 1) == &g_slot_values[0] ? "yes" : "no");
    trace("slot1-other:%s",
          pvTaskGetThreadLocalStoragePointer(longer, 1) == &g_slot_values[1] ? "yes" : "no");
    trace("slot0:%s", pvTaskGetThreadLocalStoragePointer(nullptr, 0) == nullptr ? "empty" : "set");
    vTaskSetThreadLocalStoragePointer(nullptr, configNUM_THREAD_LOCAL_STORAGE_POINTERS, self);
    trace("out-of-range:%s", pvTaskGetThreadLocalStoragePointer(
                                 nullptr, configNUM_THREAD_LOCAL_STORAGE_POINTERS) == nullptr
                                 ? "null"
                                 : "set");
    finish_with_order();
}

void names_and_storage() {
    xTaskCreateStatic(names_task, "UpdateExecutorSvc", 1024, nullptr, 10, g_named_stack,
                      &g_named_tcb);
}

// --- Stack accounting
// -----------------------------------------------------------------------------

constexpr configSTACK_DEPTH_TYPE kBigDepth = 8192;
StaticTask_t g_big_tcb;
StackType_t g_big_stack[kBigDepth];
StaticTask_t g_small_tcb;
StackType_t g_small_stack[configMINIMAL_STACK_SIZE];

__attribute__((noinline)) void use_stack(size_t bytes) {
    volatile uint8_t buffer[16384];
    for (size_t i = 0; i < bytes && i < sizeof buffer; i += 64) {
        buffer[i] = uint8_t(i);
    }
}

void small_task(void*) {
    say("small task runs"); // formatting a line takes more host stack than the task declared
    say("small: %lu", static_cast<unsigned long>(uxTaskGetStackHighWaterMark(nullptr)));
    finish();
}

void big_task(void*) {
    const UBaseType_t before = uxTaskGetStackHighWaterMark(nullptr);
    use_stack(16384);
    const UBaseType_t after = uxTaskGetStackHighWaterMark(nullptr);
    say("big: %lu %lu", static_cast<unsigned long>(before), static_cast<unsigned long>(after));
    xTaskCreateStatic(small_task, "Small", configMINIMAL_STACK_SIZE, nullptr, 11, g_small_stack,
                      &g_small_tcb);
}

void stack_watermark() {
    xTaskCreateStatic(big_task, "Big", kBigDepth, nullptr, 10, g_big_stack, &g_big_tcb);
}

// --- A tick preempts a long computation ----------------------------------------------------------

// The low task computes for many ticks without a single call of the kernel or the board; the
// high task's delay ends at the second tick, inside that computation, and it runs there.
constexpr size_t kChurnBytes = 16 * 1024;
uint8_t g_churn[kChurnBytes];

__attribute__((noinline)) uint32_t churn(unsigned rounds) {
    uint32_t hash = 2166136261u;
    for (unsigned round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < kChurnBytes; ++i) {
            hash = (hash ^ g_churn[i]) * 16777619u;
            g_churn[i] = uint8_t(hash >> 24);
        }
    }
    return hash;
}

void computing_low(void*) {
    trace("L:start");
    const uint32_t hash = churn(4);
    trace("L:done");
    say("hash: %08lx", static_cast<unsigned long>(hash));
    finish_with_order();
}

void delayed_high(void*) {
    vTaskDelay(2);
    trace("H:woke@%lu", static_cast<unsigned long>(xTaskGetTickCount()));
    vTaskSuspend(nullptr);
}

void tick_preempts_computation() {
    spawn("Low", 5, computing_low);
    spawn("High", 6, delayed_high);
}

// A task that recurses without end runs into the guard page below its host stack, while its
// neighbour waits.
volatile unsigned g_dig_limit = 1u << 30;

__attribute__((noinline)) unsigned dig(unsigned depth) {
    volatile uint8_t frame[4096];
    frame[depth % sizeof frame] = uint8_t(depth);
    if (depth >= g_dig_limit) {
        return 0;
    }
    return dig(depth + 1) + frame[depth % sizeof frame];
}

void digger(void*) {
    say("dug: %u", dig(0));
    finish();
}

void neighbour(void*) {
    for (;;) {
        vTaskDelay(1);
    }
}

void host_stack_overrun() {
    spawn("Neighbour", 5, neighbour);
    spawn("Deep", 4, digger);
}

// --- Blocking before the scheduler runs is a fault -----------------------------------------------

void block_before_start() {
    g_empty_semaphore = xSemaphoreCreateBinary();
    xSemaphoreTake(g_empty_semaphore, 5);
}

const Scenario kScenarios[] = {
    {"host_stack_overrun", host_stack_overrun},
    {"tick_preempts_computation", tick_preempts_computation},
    {"give_wakes_higher", give_wakes_higher},
    {"give_wakes_equal", give_wakes_equal},
    {"isr_give_yields", isr_give_yields},
    {"isr_give_without_yield", isr_give_without_yield},
    {"isr_above_kernel_mask", isr_above_kernel_mask},
    {"timeouts", timeouts},
    {"timeout_after_stolen_wake", timeout_after_stolen_wake},
    {"time_slicing", time_slicing},
    {"yield_rotates", yield_rotates},
    {"suspend_resume", suspend_resume},
    {"deletion", deletion},
    {"create_delete_cycles", create_delete_cycles},
    {"priorities", priorities},
    {"scheduler_suspension", scheduler_suspension},
    {"critical_sections", critical_sections},
    {"names_and_storage", names_and_storage},
    {"stack_watermark", stack_watermark},
    {"block_before_start", block_before_start},
};

} // namespace

int main() {
    return run_chosen(kScenarios);
}
