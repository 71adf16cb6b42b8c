// The runtime heap: one first-fit heap over the board's heap region, serving the kernel, the
// C library and the runtime. Allocation never fails softly: a request that cannot be met
// crashes ("out of memory", "malloc(0)"), and memory comes zeroed. Thread-only: every
// operation crashes with "memmgt in ISR" from an interrupt.
#pragma once

#include <stddef.h>

#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

void* pvPortMalloc(size_t size);
void vPortFree(void* memory);

size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Memory that is never freed: service threads, their stacks, the kernel's own threads.
void* memmgr_alloc_from_pool(size_t size);

void memmgr_heap_enable_thread_trace(MavoThreadId thread_id);
void memmgr_heap_disable_thread_trace(MavoThreadId thread_id);
// Bytes the thread allocated and still holds; SIZE_MAX when it is not traced.
size_t memmgr_heap_get_thread_memory(MavoThreadId thread_id);

// Payload bytes of a block from pvPortMalloc (its size rounded up to 8).
size_t memmgr_heap_get_payload_size(const void* memory);

#ifdef __cplusplus
}
#endif
