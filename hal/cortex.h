// The processor: early set-up (trace, cycle counter, flash prefetch, instruction cache), the
// system reset and the jump into another image.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalCortexJumpDFU = 0, // the system bootloader
    MavoHalCortexJumpSRAM = 1,
    MavoHalCortexJumpFlash = 2,
} MavoHalCortexJumpType;

void mavo_hal_cortex_init_early(void);
__attribute__((noreturn)) void mavo_hal_cortex_system_reset(void);
// Hands the processor to the image at the target's vector table; never returns.
__attribute__((noreturn)) void mavo_hal_cortex_jump(MavoHalCortexJumpType type);

#ifdef __cplusplus
}
#endif
