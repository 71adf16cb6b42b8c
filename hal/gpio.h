// Pins: configuration, the stand-by pull, edge interrupts through the EXTI lines, and inline
// writes and reads.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "stm32u5/gpio.h"
#include "stm32u5/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

// A port is named by the address of its registers.
typedef enum {
    GpioPortA = stm32u5::address::GPIOA,
    GpioPortB = stm32u5::address::GPIOB,
    GpioPortC = stm32u5::address::GPIOC,
    GpioPortD = stm32u5::address::GPIOD,
    GpioPortE = stm32u5::address::GPIOE,
    GpioPortF = stm32u5::address::GPIOF,
    GpioPortG = stm32u5::address::GPIOG,
    GpioPortH = stm32u5::address::GPIOH,
    GpioPortI = stm32u5::address::GPIOI,
    GpioPortJ = stm32u5::address::GPIOJ,
} GpioPort;

typedef enum {
    GpioWakeupLineNone = 0, // lines 1..8 are the PWR wake-up pins
} GpioWakeupLine;

typedef enum {
    GpioWakeupMultiplexNone = 4, // 0..3 select a source of the wake-up line
} GpioWakeupMultiplex;

typedef struct {
    GpioPort port;
    uint16_t pin; // one-bit mask
    uint8_t wakeup_line;
    uint8_t wakeup_mux;
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

// Alternate-function numbers of the datasheet, named for the peripherals that use them.
typedef enum {
    GpioAltFn0SYS = 0,
    GpioAltFn1TIM = 1,
    GpioAltFn2TIM = 2,
    GpioAltFn3SAI1 = 3,
    GpioAltFn3TIM8 = 3,
    GpioAltFn4I2C1 = 4,
    GpioAltFn5SPI1 = 5,
    GpioAltFn5SPI2 = 5,
    GpioAltFn5SAI1 = 5,
    GpioAltFn6SPI3 = 6,
    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART3 = 7,
    GpioAltFn7USART6 = 7,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn8LPUART1 = 8,
    GpioAltFn8SDMMC1 = 8,
    GpioAltFn10OCTOSPI1 = 10,
    GpioAltFn10OTG_HS = 10,
    GpioAltFn11UCPD1 = 11,
    GpioAltFn12SDMMC1 = 12,
    GpioAltFn13SAI1 = 13,
    GpioAltFn14TIM = 14,
    GpioAltFn15EVENTOUT = 15,
    GpioAltFnUnused = 16,
} GpioAltFn;

typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

// Configures a pin. The port must be A..J and `pin` a single bit.
void mavo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
// As init_ex without an alternate function; alternate-function modes are refused.
void mavo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
// As init with no pull and low speed.
void mavo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
// The pull applied to the pin in stand-by.
void mavo_hal_gpio_set_sleep_pull(const GpioPin* gpio, GpioPull pull);

// Edge callbacks, one per pin number (the EXTI lines are shared by all ports); they run in
// interrupt context.
void mavo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context);
void mavo_hal_gpio_enable_int_callback(const GpioPin* gpio);
void mavo_hal_gpio_disable_int_callback(const GpioPin* gpio);

#ifdef __cplusplus
}

inline void mavo_hal_gpio_write(const GpioPin* gpio, bool state) {
    stm32u5::block<stm32u5::gpio::Registers>(gpio->port)->BSRR =
        state ? uint32_t(gpio->pin) : uint32_t(gpio->pin) << 16;
}

inline bool mavo_hal_gpio_read(const GpioPin* gpio) {
    return (stm32u5::block<stm32u5::gpio::Registers>(gpio->port)->IDR & gpio->pin) != 0;
}
#endif
