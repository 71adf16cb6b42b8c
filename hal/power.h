// Power operations of the main controller.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Before anything else: wake-up flags cleared, no stand-by pulls on any port.
void mavo_hal_power_init_super_early(void);

// System reset request, keeping the priority grouping; never returns.
__attribute__((noreturn)) void mavo_hal_power_reset(void);

// Resets the wireless co-processor, into its bootloader when `to_dfu`.
void mavo_hal_power_reset_917(bool to_dfu);

// Whether the idle thread may enter a low-power mode.
bool mavo_hal_power_sleep_available(void);

#ifdef __cplusplus
}
#endif
