// What the runtime needs from the board it runs on, and nothing more. The HAL implements it
// (hal/board.cpp); the runtime includes no other header of the HAL, and the HAL builds on
// the runtime (log, checks, critical sections): one direction. Only the start-up
// (core/main.cpp, a library of its own) sits above both and calls the HAL's stages.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// --- The crash path -------------------------------------------------------------------------
__attribute__((noreturn)) void mavo_board_reset(void);
// Keeps `word` (the address of the crash message) in the non-volatile record across the reset.
void mavo_board_set_fault_word(uint32_t word);
// The record's debug flag: a crash halts for a debugger instead of resetting.
bool mavo_board_debug_flag(void);
// Keeps the debug port usable while the halted device waits for a debugger.
void mavo_board_debug_enable(void);
// The name of exception `number` (16 + IRQ), or null.
const char* mavo_board_exception_name(uint8_t number);
// The end of the flash the image occupies: a crash message at or below it survives a reset.
uintptr_t mavo_board_image_end(void);
// The boot mode the non-volatile record asks for (0: normal, 1: update).
int mavo_board_boot_mode(void);

// --- Time ------------------------------------------------------------------------------------
uint32_t mavo_board_cycle_count(void);
uint32_t mavo_board_cycles_per_us(void);

// --- Memory ----------------------------------------------------------------------------------
typedef struct {
    uintptr_t start;
    size_t size;
} MavoBoardRegion;
// The memory the runtime's heap manages.
MavoBoardRegion mavo_board_heap_region(void);
// A block from the board's own pool, or null when it has none (the heap serves instead).
void* mavo_board_pool_alloc(size_t size);

typedef enum {
    MavoBoardHeapTraceNone = 0, // no thread traces its heap use
    MavoBoardHeapTraceMain = 1, // only the first thread
    MavoBoardHeapTraceTree = 2, // a thread as its parent
    MavoBoardHeapTraceAll = 3,  // every thread
} MavoBoardHeapTrace;
MavoBoardHeapTrace mavo_board_heap_trace(void);

#ifdef __cplusplus
}
#endif
