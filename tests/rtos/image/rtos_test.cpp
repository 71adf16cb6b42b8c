#include "rtos_test.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stm32u5/core.h"
#include "stm32u5/reg.h"
#include "test_image.h"
#include "timers.h"

namespace rtos_test {

namespace {

constexpr size_t kScenarioNameBytes = 64;
constexpr uint32_t kNvicIser = 0xE000E100;
constexpr uint32_t kNvicIspr = 0xE000E200;
constexpr uint32_t kNvicIpr = 0xE000E400;
constexpr uint32_t kSysTickLoad = 0xE000E014;

constexpr size_t kPoolTasks = 40;
constexpr configSTACK_DEPTH_TYPE kPoolStackWords = 512;

StaticTask_t g_pool_tcbs[kPoolTasks];
StackType_t g_pool_stacks[kPoolTasks][kPoolStackWords];
size_t g_pool_used = 0;

char g_trace[4096];
size_t g_trace_length = 0;

size_t g_live_blocks = 0;

} // namespace

void say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    test_report("%s\n", line);
}

void trace(const char* format, ...) {
    if (g_trace_length != 0 && g_trace_length < sizeof g_trace - 1) {
        g_trace[g_trace_length++] = ' ';
    }
    va_list args;
    va_start(args, format);
    const int n =
        vsnprintf(g_trace + g_trace_length, sizeof g_trace - g_trace_length, format, args);
    va_end(args);
    if (n > 0) {
        g_trace_length += size_t(n);
        if (g_trace_length >= sizeof g_trace) {
            g_trace_length = sizeof g_trace - 1;
        }
    }
}

void trace_flush(const char* label) {
    say("%s: %s", label, g_trace);
    g_trace_length = 0;
    g_trace[0] = 0;
}

void finish() {
    test_finish();
}

void finish_with_order() {
    trace_flush("order");
    finish();
}

TaskHandle_t spawn(const char* name, UBaseType_t priority, TaskFunction_t body, void* argument) {
    if (g_pool_used == kPoolTasks) {
        say("task pool exhausted");
        finish();
    }
    const size_t slot = g_pool_used++;
    return xTaskCreateStatic(body, name, kPoolStackWords, argument, priority, g_pool_stacks[slot],
                             &g_pool_tcbs[slot]);
}

size_t heap_live_blocks() {
    return g_live_blocks;
}

void spin_until_tick(TickType_t tick) {
    // Small steps: the board takes interrupts between steps, not inside one.
    while (int32_t(xTaskGetTickCount() - tick) < 0) {
        stm32u5::core::spend_cycles(100);
    }
}

void spend_ticks(uint32_t ticks) {
    for (uint32_t left = ticks * cycles_per_tick(); left > 0; left -= left < 100 ? left : 100) {
        stm32u5::core::spend_cycles(left < 100 ? left : 100);
    }
}

uint32_t cycles_per_tick() {
    return stm32u5::bus_read(kSysTickLoad, 4) + 1;
}

void move_to_mid_tick() {
    vTaskDelay(1);
    stm32u5::core::spend_cycles(cycles_per_tick() / 2);
}

void enable_irq(uint32_t irq, uint8_t priority, void (*handler)()) {
    test_set_handler(16 + irq, handler);
    stm32u5::bus_write(kNvicIpr + irq, priority, 1);
    stm32u5::bus_write(kNvicIser + 4 * (irq / 32), 1u << (irq % 32), 4);
}

void pend_irq(uint32_t irq) {
    stm32u5::bus_write(kNvicIspr + 4 * (irq / 32), 1u << (irq % 32), 4);
}

int run_chosen(const Scenario* scenarios, size_t count) {
    char name[kScenarioNameBytes];
    test_scenario_name(name, sizeof name);
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(scenarios[i].name, name) == 0) {
            scenarios[i].setup();
            vTaskStartScheduler();
            say("scheduler returned");
            finish();
        }
    }
    say("no scenario '%s'", name);
    finish();
}

} // namespace rtos_test

// --- The application's side of the kernel --------------------------------------------------------

extern "C" {

void morvik_rtos_assert_failed(const char* file, int line) {
    const char* base = strrchr(file, '/');
    rtos_test::say("assert: %s:%d", base != nullptr ? base + 1 : file, line);
    rtos_test::finish();
}

void* pvPortMalloc(size_t size) {
    void* block = malloc(size);
    if (block != nullptr) {
        ++rtos_test::g_live_blocks;
    }
    return block;
}

void vPortFree(void* block) {
    if (block != nullptr) {
        --rtos_test::g_live_blocks;
        free(block);
    }
}

void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                   configSTACK_DEPTH_TYPE* depth) {
    static StaticTask_t idle_tcb;
    static StackType_t idle_stack[configMINIMAL_STACK_SIZE];
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *depth = configMINIMAL_STACK_SIZE;
}

void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                    configSTACK_DEPTH_TYPE* depth) {
    static StaticTask_t timer_tcb;
    static StackType_t timer_stack[configTIMER_TASK_STACK_DEPTH];
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *depth = configTIMER_TASK_STACK_DEPTH;
}

void vApplicationIdleHook(void) {
    stm32u5::core::wfi();
}

} // extern "C"
