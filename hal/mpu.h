// The memory protection unit: a guard over the null-pointer region, the backup SRAM, and a
// read-only strip at the bottom of the running thread's stack.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalMpuRegionNull = 0,
    MavoHalMpuRegionStack = 1,
    MavoHalMpuRegionBkpSram = 2,
} MavoHalMpuRegion;

void mavo_hal_mpu_init_early(void);
// On every context switch: the 32 bytes at the thread's stack bottom (rounded up to 32)
// become read-only, so an overflow faults before it reaches other memory.
void mavo_hal_mpu_set_stack_protection(uint32_t* stack_bottom);

#ifdef __cplusplus
}
#endif
