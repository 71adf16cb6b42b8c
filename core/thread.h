// Runtime threads: a kernel task plus a name, an application id, a priority, an owned stack,
// a life-cycle state with a callback and a return code. Threads that end are finalised by
// one dedicated thread, the scrubber, never by themselves.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MavoThread MavoThread;
typedef void* MavoThreadId;

typedef enum {
    MavoThreadStateStopped = 0,
    MavoThreadStateStopping = 1,
    MavoThreadStateStarting = 2,
    MavoThreadStateRunning = 3,
} MavoThreadState;

typedef enum {
    MavoThreadPriorityIdle = 0,
    MavoThreadPriorityInit = 4,
    MavoThreadPriorityLowest = 14,
    MavoThreadPriorityLow = 15,
    MavoThreadPriorityNormal = 16,
    MavoThreadPriorityHigh = 17,
    MavoThreadPriorityHighest = 18,
    MavoThreadPriorityIsr = 31,
} MavoThreadPriority;

typedef int32_t (*MavoThreadCallback)(void* context);
typedef void (*MavoThreadStateCallback)(MavoThread* thread, MavoThreadState state, void* context);
typedef bool (*MavoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*MavoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*MavoThreadStdinReadCallback)(char* buffer, size_t size, MavoWait timeout,
                                              void* context);

void mavo_thread_init(void);

MavoThread* mavo_thread_alloc(void);
MavoThread* mavo_thread_alloc_ex(const char* name, uint32_t stack_size, MavoThreadCallback callback,
                                 void* context);
MavoThread* mavo_thread_alloc_service(const char* name, uint32_t stack_size,
                                      MavoThreadCallback callback, void* context);
void mavo_thread_free(MavoThread* thread);

void mavo_thread_set_name(MavoThread* thread, const char* name);
void mavo_thread_set_appid(MavoThread* thread, const char* appid);
void mavo_thread_set_stack_size(MavoThread* thread, size_t stack_size);
void mavo_thread_set_callback(MavoThread* thread, MavoThreadCallback callback);
void mavo_thread_set_context(MavoThread* thread, void* context);
void mavo_thread_set_priority(MavoThread* thread, MavoThreadPriority priority);
void mavo_thread_set_current_priority(MavoThreadPriority priority);
void mavo_thread_set_state_callback(MavoThread* thread, MavoThreadStateCallback callback);
void mavo_thread_set_signal_callback(MavoThread* thread, MavoThreadSignalCallback callback,
                                     void* context);
MavoThreadSignalCallback mavo_thread_get_signal_callback(MavoThread* thread);
void* mavo_thread_get_signal_context(MavoThread* thread);

MavoThreadState mavo_thread_get_state(MavoThread* thread);
int32_t mavo_thread_get_return_code(MavoThread* thread);
MavoThreadId mavo_thread_get_id(MavoThread* thread);
MavoThreadId mavo_thread_get_current_id(void);
MavoThread* mavo_thread_get_current(void);
const char* mavo_thread_get_appid(MavoThreadId thread_id);

void mavo_thread_start(MavoThread* thread);
bool mavo_thread_join(MavoThread* thread);
void mavo_thread_yield(void);

uint32_t mavo_thread_flags_set(MavoThreadId thread_id, uint32_t flags);
uint32_t mavo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

__attribute__((noreturn)) void mavo_thread_scrub(void);

#ifdef __cplusplus
}
#endif
