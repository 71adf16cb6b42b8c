// What every kernel test image has: the application's hooks (task memory, idle hook,
// assertion handler, heap), a trace of what happened for the host-side test, a pool of task
// memory, interrupt helpers, and the choice of scenario.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOS.h"

#include "task.h"

namespace rtos_test {

// One line to the host-side test.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends one word to the trace; trace_flush reports it as "label: word word ...".
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace_flush(const char* label);

// Ends the boot (the host sees a reset).
[[noreturn]] void finish();

// Flushes the trace as "order" and ends the boot.
[[noreturn]] void finish_with_order();

// A task with memory from the image's pool (never reused).
TaskHandle_t spawn(const char* name, UBaseType_t priority, TaskFunction_t body,
                   void* argument = nullptr);

// Blocks allocated through pvPortMalloc and not yet freed.
size_t heap_live_blocks();

// Spends virtual time in plain code until the tick count reaches `tick`.
void spin_until_tick(TickType_t tick);

// Spends `ticks` ticks of virtual time in plain code, in small steps.
void spend_ticks(uint32_t ticks);

// Waits for the next tick, then spends half a tick: the caller is in the middle of a tick.
void move_to_mid_tick();

// Core cycles of the SysTick period.
uint32_t cycles_per_tick();

// Interrupt line `irq` at `priority` (upper nibble), routed to `handler`, enabled.
void enable_irq(uint32_t irq, uint8_t priority, void (*handler)());
void pend_irq(uint32_t irq);

struct Scenario {
    const char* name;
    void (*setup)(); // creates the scenario's tasks; the scheduler starts after it
};

// The image's main: runs the scenario the host-side test chose, then starts the scheduler.
int run_chosen(const Scenario* scenarios, size_t count);

template <size_t N>
int run_chosen(const Scenario (&scenarios)[N]) {
    return run_chosen(scenarios, N);
}

} // namespace rtos_test
