// The runtime's view of the board (core/board.h), from the HAL's modules.
#include "core/board.h"

#include "hal/cpu.h"
#include "hal/flash.h"
#include "hal/interrupt.h"
#include "hal/memory.h"
#include "hal/nvm.h"
#include "hal/power.h"

static_assert(int(MavoBoardHeapTraceNone) == int(MavoHalMemoryHeapTrackModeNone) &&
              int(MavoBoardHeapTraceMain) == int(MavoHalMemoryHeapTrackModeMain) &&
              int(MavoBoardHeapTraceTree) == int(MavoHalMemoryHeapTrackModeTree) &&
              int(MavoBoardHeapTraceAll) == int(MavoHalMemoryHeapTrackModeAll));

extern "C" {

void mavo_board_reset(void) {
    mavo_hal_power_reset();
}
void mavo_board_set_fault_word(uint32_t word) {
    mavo_hal_nvm_set_fault_data(word);
}
bool mavo_board_debug_flag(void) {
    return mavo_hal_nvm_is_flag_set(MavoHalNvmFlagDebug);
}
void mavo_board_debug_enable(void) {
    mavo_hal_debug_enable();
}
const char* mavo_board_exception_name(uint8_t number) {
    return mavo_hal_interrupt_get_name(number);
}
uintptr_t mavo_board_image_end(void) {
    return mavo_hal_flash_get_free_end_address();
}
int mavo_board_boot_mode(void) {
    return int(mavo_hal_nvm_get_boot_mode());
}

uint32_t mavo_board_cycle_count(void) {
    return mavo_hal_cpu_get_cycle_count();
}
uint32_t mavo_board_cycles_per_us(void) {
    return mavo_hal_cpu_get_cycles_per_us();
}

MavoBoardRegion mavo_board_heap_region(void) {
    const MavoHalMemoryRegion* region = mavo_hal_memory_get_region(MavoHalMemoryRegionIdHeap);
    return region ? MavoBoardRegion{region->start, region->size} : MavoBoardRegion{0, 0};
}
void* mavo_board_pool_alloc(size_t size) {
    return mavo_hal_memory_alloc(size);
}
MavoBoardHeapTrace mavo_board_heap_trace(void) {
    return MavoBoardHeapTrace(mavo_hal_memory_get_heap_track_mode());
}
}
