// What both ports of the kernel share: the types, interrupt masking through BASEPRI, critical
// sections, yield through PendSV and the exception handlers. Each port's portmacro.h adds what
// is its own.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t StackType_t; // the device's word: stack depths are counted in 4-byte words
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;

#define portCHAR char
#define portFLOAT float
#define portDOUBLE double
#define portLONG long
#define portSHORT short
#define portSTACK_TYPE StackType_t
#define portBASE_TYPE long

#define portMAX_DELAY ((TickType_t)0xffffffffUL)
#define portTICK_TYPE_IS_ATOMIC 1
#define portSTACK_GROWTH (-1)
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT 8

// Interrupt masking through BASEPRI: exceptions at configMAX_SYSCALL_INTERRUPT_PRIORITY and
// below (numerically at or above it) are held off; more urgent ones still run.
UBaseType_t ulPortRaiseBASEPRI(void);
void vPortSetBASEPRI(UBaseType_t ulNewMask);
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portDISABLE_INTERRUPTS() ((void)ulPortRaiseBASEPRI())
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)

// Nesting critical sections of task code.
void vPortEnterCritical(void);
void vPortExitCritical(void);
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

// A context switch is requested by pending PendSV; it happens as soon as nothing masks it.
void vPortYield(void);
#define portYIELD() vPortYield()
#define portYIELD_WITHIN_API() portYIELD()
#define portEND_SWITCHING_ISR(xSwitchRequired)                                                     \
    do {                                                                                           \
        if ((xSwitchRequired) != pdFALSE) {                                                        \
            portYIELD();                                                                           \
        }                                                                                          \
    } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)

BaseType_t xPortIsInsideInterrupt(void);

// Asserts that an interrupt calling the kernel runs at a priority the kernel may mask.
void vPortValidateInterruptPriority(void);
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID() vPortValidateInterruptPriority()

#define portMEMORY_BARRIER() __asm volatile("" ::: "memory")

// The highest priority with a ready task, from the ready bitmap.
#define portGET_HIGHEST_PRIORITY(uxTopPriority, uxReadyPriorities)                                 \
    uxTopPriority = (31UL - (UBaseType_t)__builtin_clz((uint32_t)(uxReadyPriorities)))

// Exception handlers, routed by the application's vector table (each port's header says which
// reach the kernel how).
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);
void vPortSVCHandler(void);

#ifdef __cplusplus
}
#endif
