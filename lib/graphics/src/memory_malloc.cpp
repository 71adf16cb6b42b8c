// The allocator hook in host tests and tools: the C library.
#include <stdlib.h>

#include "lvgl.h"

extern "C" {

void* lv_malloc_core(size_t size) {
    return malloc(size);
}

void* lv_realloc_core(void* memory, size_t size) {
    return realloc(memory, size);
}

void lv_free_core(void* memory) {
    free(memory);
}

} // extern "C"
