// The allocator hook in the image: the runtime heap.
#include <string.h>

#include "core/heap.h"
#include "lvgl.h"

extern "C" {

void* lv_malloc_core(size_t size) {
    return pvPortMalloc(size);
}

void* lv_realloc_core(void* memory, size_t size) {
    void* grown = pvPortMalloc(size);
    if (memory != nullptr) {
        size_t old = memmgr_heap_get_payload_size(memory);
        memcpy(grown, memory, old < size ? old : size);
        vPortFree(memory);
    }
    return grown;
}

void lv_free_core(void* memory) {
    vPortFree(memory);
}

} // extern "C"
