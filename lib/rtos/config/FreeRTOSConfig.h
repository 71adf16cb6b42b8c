// Kernel configuration of the updater image.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The core clock in Hz, kept by the system start-up code: 4 MHz out of reset, 160 MHz once
// the clock tree is set up. The tick is programmed from it when the scheduler starts.
extern uint32_t SystemCoreClock;

// Called when a kernel assertion fails; the runtime turns it into a crash report. It never
// returns, so the kernel code after an assertion may rely on it.
__attribute__((noreturn)) void morvik_rtos_assert_failed(const char* file, int line);

// Called on every context switch, and when the scheduler starts, once the task that runs next
// is chosen (xTaskGetCurrentTaskHandle): the HAL moves the stack guard to it. The kernel's
// own default does nothing.
void vApplicationTaskSwitchedInHook(void);

#ifdef __cplusplus
}
#endif

#define configASSERT(x)                                                                            \
    do {                                                                                           \
        if (!(x)) {                                                                                \
            morvik_rtos_assert_failed(__FILE__, __LINE__);                                         \
        }                                                                                          \
    } while (0)

#define traceTASK_SWITCHED_IN() vApplicationTaskSwitchedInHook()

// Scheduling
#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1
#define configMAX_PRIORITIES 32
#define configCPU_CLOCK_HZ (SystemCoreClock)
#define configTICK_RATE_HZ ((TickType_t)1000)

// Tasks
#define configMINIMAL_STACK_SIZE ((configSTACK_DEPTH_TYPE)128)
#define configSTACK_DEPTH_TYPE uint32_t
#define configMAX_TASK_NAME_LEN 24
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 4

// Idle task: named as the device shows it; the application's hook waits for an interrupt.
#define configIDLE_TASK_NAME "(-_-)"
#define configUSE_IDLE_HOOK 1
#define configIDLE_SHOULD_YIELD 1

// Memory: static objects with application memory, dynamic ones from pvPortMalloc.
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 1

// Synchronisation
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configUSE_COUNTING_SEMAPHORES 1

// Software timers and deferred calls
#define configUSE_TIMERS 1
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_TASK_STACK_DEPTH 256
#define configTIMER_QUEUE_LENGTH 16

// Interrupt priorities (4 priority bits, in the upper nibble). The kernel's own exceptions
// run at the lowest priority; kernel calls are allowed from priorities 5..15, which
// critical sections mask, while 0..4 are never masked and must not call the kernel.
#define configPRIO_BITS 4
#define configLIBRARY_LOWEST_INTERRUPT_PRIORITY 15
#define configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY 5
#define configKERNEL_INTERRUPT_PRIORITY                                                            \
    (configLIBRARY_LOWEST_INTERRUPT_PRIORITY << (8 - configPRIO_BITS))
#define configMAX_SYSCALL_INTERRUPT_PRIORITY                                                       \
    (configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY << (8 - configPRIO_BITS))

#define INCLUDE_vTaskDelete 1
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_vTaskDelay 1
#define INCLUDE_vTaskPrioritySet 1
#define INCLUDE_uxTaskPriorityGet 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1
#define INCLUDE_xTaskGetCurrentTaskHandle 1
#define INCLUDE_xTaskGetSchedulerState 1
#define INCLUDE_xTaskGetIdleTaskHandle 1
#define INCLUDE_eTaskGetState 1
#define INCLUDE_xTimerPendFunctionCall 1
#define INCLUDE_xSemaphoreGetMutexHolder 1
