#include "hal/memory.h"

#include "core/check.h"

namespace {
// All SRAM between the zero-initialised data and the top 1 KiB below 0x20270000, which is the
// main stack used before the kernel starts and by interrupts.
constexpr MavoHalMemoryRegion kRegions[MavoHalMemoryRegionIdMax] = {
    {0x20077CD0, 2064176},
};
} // namespace

extern "C" {

void* mavo_hal_memory_alloc(size_t) {
    return nullptr;
}

const MavoHalMemoryRegion* mavo_hal_memory_get_region(size_t index) {
    mavo_check(index == MavoHalMemoryRegionIdHeap);
    return &kRegions[index];
}

MavoHalMemoryHeapTrackMode mavo_hal_memory_get_heap_track_mode(void) {
    return MavoHalMemoryHeapTrackModeNone;
}
}
