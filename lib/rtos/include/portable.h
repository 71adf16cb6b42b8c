// What the portable kernel needs from a port and from the application, and what it offers a
// port. The port's own macros and types are in its portmacro.h.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The application's heap (configSUPPORT_DYNAMIC_ALLOCATION).
void* pvPortMalloc(size_t xWantedSize);
void vPortFree(void* pv);

// --- Implemented by the port ---------------------------------------------------------------

// Starts the first task (the one the scheduler picked); returns only on failure.
BaseType_t xPortStartScheduler(void);

// A new task's machine context, ready to run pxCode(pvParameters) when first switched in.
// Returns the context the kernel keeps in the task, or NULL when none can be made.
void* pvPortCreateTaskContext(TaskFunction_t pxCode, void* pvParameters, StackType_t* pxStack,
                              configSTACK_DEPTH_TYPE uxStackDepth);

// Ends a task's context for good. Never called for the task that is running.
void vPortDeleteTaskContext(void* pvContext);

// The smallest amount of stack, in words, that has remained unused since the task started.
UBaseType_t uxPortGetStackHighWaterMark(void* pvContext, configSTACK_DEPTH_TYPE uxStackDepth);

// --- Implemented by the kernel for the port ------------------------------------------------

// The machine context of the task the scheduler has selected to run.
void* pvTaskGetCurrentPortContext(void);

// Advances the tick; returns pdTRUE when a context switch is due.
BaseType_t xTaskIncrementTick(void);

// Selects the task to run next (called by the port's context switch).
void vTaskSwitchContext(void);

#ifdef __cplusplus
}
#endif
