// The processor's cycle counter and clock, and the debug unit in low-power modes.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The core clock in Hz; 4 MHz after reset, set by the clock tree set-up.
extern uint32_t SystemCoreClock;

uint32_t mavo_hal_cpu_get_cycle_count(void);
uint32_t mavo_hal_cpu_get_cycles_per_us(void);

// Keep (or stop) the debug interface clocked in stop and stand-by modes.
void mavo_hal_debug_enable(void);
void mavo_hal_debug_disable(void);

#ifdef __cplusplus
}
#endif
