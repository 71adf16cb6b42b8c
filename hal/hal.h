// The board's start-up stages, in the order the runtime calls them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Before the runtime: wake-up flags and stand-by pulls.
void mavo_hal_init_super_early(void);
// Before the kernel: processor, memory protection, clocks, buses, pins, OS glue, early bus
// configuration, clock domain, the non-volatile record and version data.
void mavo_hal_init_early(void);
// In the "Init" thread: the rest of the hardware.
void mavo_hal_init(void);
// Undoes the early set-up before the processor goes to another image.
void mavo_hal_deinit_early(void);

#ifdef __cplusplus
}
#endif
