// The front display's power-enable line (PB12): open drain with a pull-up, and an edge
// interrupt on both edges so that a low level forced by other circuitry is seen.
#pragma once

#include <stdbool.h>

#include "hal/gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

void mavo_hal_display_power_pin_init(void);
bool mavo_hal_display_power_pin_read(void);
void mavo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* ctx);
void mavo_hal_display_power_pin_interrupt_enable(void);
void mavo_hal_display_power_pin_interrupt_disable(void);
// Releases the line (open drain, high): display power on.
void mavo_hal_display_power_enable(void);
// Drives the line low: display power off.
void mavo_hal_display_power_disable(void);

#ifdef __cplusplus
}
#endif
