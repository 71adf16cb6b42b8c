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

#ifndef traceTASK_SWITCHED_IN
#define traceTASK_SWITCHED_IN()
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

// The task's block mirrors the kernel's field types, so that it fits on 32- and 64-bit targets.
typedef struct xSTATIC_TCB {
    void* pvDummy1;
    struct {
        void* pvDummy[3];
        TickType_t xDummy;
        void* pvOwner;
    } xDummy2[2];
    UBaseType_t uxDummy3[3];
    void* pvDummy4;
    configSTACK_DEPTH_TYPE uxDummy5;
    uint8_t ucDummy6[4];
    TickType_t xDummy7;
    uint8_t ucDummy8[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint32_t ulDummy9[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    void* pvDummy10[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    char cDummy11[configMAX_TASK_NAME_LEN];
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
