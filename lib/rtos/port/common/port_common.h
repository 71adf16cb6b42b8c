// What the kernel's two ports share inside: the nesting of critical sections, the request for a
// context switch, the tick and the kernel's exception priorities.
#pragma once

#include "FreeRTOS.h"

namespace port {

// Nesting of task critical sections. Until the scheduler starts it is held high, so that
// critical sections of start-up code leave interrupts masked until the first task runs.
extern UBaseType_t g_critical_nesting;

// Pends PendSV, where the switch happens as soon as nothing masks it.
void pend_pendsv();
// SysTick at the kernel's tick rate.
void start_tick();
// PendSV and SysTick at the lowest priority, below every interrupt.
void set_kernel_exception_priorities();

} // namespace port
