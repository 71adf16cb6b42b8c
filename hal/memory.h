// Memory regions of the board, the pool allocator and the heap-trace mode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalMemoryRegionIdHeap = 0,
    MavoHalMemoryRegionIdMax = 1,
} MavoHalMemoryRegionId;

typedef struct {
    uintptr_t start;
    size_t size;
} MavoHalMemoryRegion;

typedef enum {
    MavoHalMemoryHeapTrackModeNone = 0,
    MavoHalMemoryHeapTrackModeMain = 1,
    MavoHalMemoryHeapTrackModeTree = 2,
    MavoHalMemoryHeapTrackModeAll = 3,
} MavoHalMemoryHeapTrackMode;

// The board's pool allocator: none on this board, so always null.
void* mavo_hal_memory_alloc(size_t size);
// The region table; only the heap region (index 0) exists.
const MavoHalMemoryRegion* mavo_hal_memory_get_region(size_t index);
MavoHalMemoryHeapTrackMode mavo_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
