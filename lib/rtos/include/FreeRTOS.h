// The kernel's base header: configuration, types of the port, and the storage types for
// objects whose memory the application supplies. Include it before any other kernel header.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Order matters: the configuration, then the port's types, then what uses them.
#include "FreeRTOSConfig.h"

#include "portmacro.h"

#include "projdefs.h"

#include "portable.h"

#ifndef configASSERT
#define configASSERT(x) ((void)0)
#endif

#ifndef configSTACK_DEPTH_TYPE
#define configSTACK_DEPTH_TYPE uint32_t
#endif

#ifndef configINITIAL_TICK_COUNT
#define configINITIAL_TICK_COUNT 0
#endif

#ifndef configIDLE_TASK_NAME
#define configIDLE_TASK_NAME "IDLE"
#endif

#ifndef configTIMER_SERVICE_TASK_NAME
#define configTIMER_SERVICE_TASK_NAME "Tmr Svc"
#endif

#ifndef configTASK_NOTIFICATION_ARRAY_ENTRIES
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 1
#endif

#ifndef configNUM_THREAD_LOCAL_STORAGE_POINTERS
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 0
#endif

#if configMAX_PRIORITIES > 32
#error "the ready-priority bitmap holds 32 priorities"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Storage for objects created with the ...Static functions. The sizes are checked against
// the kernel's own structures when the kernel is built; the contents are private.
#define portSTATIC_WORDS(n) void* pvDummy[n]

typedef struct xSTATIC_TCB {
    portSTATIC_WORDS(21 + (configMAX_TASK_NAME_LEN + 7) / 8 +
                     configNUM_THREAD_LOCAL_STORAGE_POINTERS +
                     (configTASK_NOTIFICATION_ARRAY_ENTRIES * 5 + 7) / 8);
} StaticTask_t;

typedef struct xSTATIC_QUEUE {
    portSTATIC_WORDS(24);
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

typedef struct xSTATIC_EVENT_GROUP {
    portSTATIC_WORDS(10);
} StaticEventGroup_t;

typedef struct xSTATIC_STREAM_BUFFER {
    portSTATIC_WORDS(10);
} StaticStreamBuffer_t;

typedef struct xSTATIC_TIMER {
    portSTATIC_WORDS(12);
} StaticTimer_t;

#undef portSTATIC_WORDS

#ifdef __cplusplus
}
#endif
