// The glue between the kernel and the board: tick, idle sleep.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void mavo_hal_os_init(void);
// From the system tick interrupt: runs the kernel's tick once the scheduler has started.
void mavo_hal_os_tick(void);

#ifdef __cplusplus
}
#endif
