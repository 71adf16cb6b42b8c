// NS4168 audio amplifier: its control pin holds it off while low.
#pragma once

#include <stdlib.h>

#include "hal/gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const GpioPin* gpio_pin;
} NS4168;

inline NS4168* ns4168_alloc(const GpioPin* pin) {
    NS4168* ns4168 = static_cast<NS4168*>(calloc(1, sizeof(NS4168)));
    ns4168->gpio_pin = pin;
    return ns4168;
}

// The control pin driven low as a push-pull output, pulled down in sleep: amplifier off.
inline void ns4168_init(NS4168* ns4168) {
    mavo_hal_gpio_write(ns4168->gpio_pin, false);
    mavo_hal_gpio_init_simple(ns4168->gpio_pin, GpioModeOutputPushPull);
    mavo_hal_gpio_set_sleep_pull(ns4168->gpio_pin, GpioPullDown);
}

inline void ns4168_free(NS4168* ns4168) {
    free(ns4168);
}

#ifdef __cplusplus
}
#endif
