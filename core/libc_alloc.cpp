// The C library's allocation entry points inside the image: all of them are the runtime heap.
// The standard headers are left out on purpose: their declarations promise a non-null
// argument to strdup, which would let the compiler drop the check below.
#include <stddef.h>
#include <stdint.h>

#include "core/check.h"
#include "core/heap.h"

extern "C" {

void* malloc(size_t size) {
    return pvPortMalloc(size);
}

void free(void* memory) {
    vPortFree(memory);
}

// A product that does not fit 32 bits is a request the heap cannot meet.
void* calloc(size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total) || total > UINT32_MAX) {
        total = SIZE_MAX;
    }
    return pvPortMalloc(total);
}

void* realloc(void* memory, size_t size) {
    if (size == 0) {
        vPortFree(memory);
        return nullptr;
    }
    void* grown = pvPortMalloc(size);
    if (memory != nullptr) {
        size_t old_size = memmgr_heap_get_payload_size(memory);
        __builtin_memcpy(grown, memory, old_size < size ? old_size : size);
        vPortFree(memory);
    }
    return grown;
}

char* strdup(const char* text) {
    mavo_check(text != nullptr);
    size_t size = __builtin_strlen(text) + 1;
    auto* copy = static_cast<char*>(pvPortMalloc(size));
    __builtin_memcpy(copy, text, size);
    return copy;
}

// The C library's re-entrant entry points on the device.
void* __wrap__malloc_r(void*, size_t size) {
    return malloc(size);
}
void __wrap__free_r(void*, void* memory) {
    free(memory);
}
void* __wrap__calloc_r(void*, size_t count, size_t size) {
    return calloc(count, size);
}
void* __wrap__realloc_r(void*, void* memory, size_t size) {
    return realloc(memory, size);
}

} // extern "C"
