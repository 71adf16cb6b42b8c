#include "hal/display_power.h"

#include "hal/resources.h"

extern "C" {

void mavo_hal_display_power_pin_init(void) {
    mavo_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp,
                       GpioSpeedLow);
    // Output mode keeps the pin's EXTI routing and triggers, so its edges still interrupt.
    mavo_hal_gpio_init(&gpio_front_display_power_en, GpioModeOutputOpenDrain, GpioPullUp,
                       GpioSpeedLow);
}

bool mavo_hal_display_power_pin_read(void) {
    return mavo_hal_gpio_read(&gpio_front_display_power_en);
}

void mavo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* ctx) {
    mavo_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, ctx);
}

void mavo_hal_display_power_pin_interrupt_enable(void) {
    mavo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void mavo_hal_display_power_pin_interrupt_disable(void) {
    mavo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void mavo_hal_display_power_enable(void) {
    mavo_hal_gpio_write(&gpio_front_display_power_en, true);
}

void mavo_hal_display_power_disable(void) {
    mavo_hal_gpio_write(&gpio_front_display_power_en, false);
}

} // extern "C"
