#include "hal/gpio.h"

#include <initializer_list>

#include "core/check.h"
#include "core/kernel.h"
#include "stm32u5/exti.h"
#include "stm32u5/pwr.h"

using namespace stm32u5;

extern "C" {
GpioInterrupt gpio_interrupt[exti::GpioLines];
}

namespace {

struct Pin {
    gpio::Registers& regs;
    uint32_t port;   // 0 = A
    uint32_t number; // 0..15
    uint32_t mask;
};

// The pin of `gpio`, after the argument checks.
Pin resolve(const GpioPin* gpio) {
    if (!gpio) {
        mavo_crash("Invalid argument");
    }
    const uint32_t offset = uint32_t(gpio->port) - address::GPIOA;
    const uint32_t port = offset / address::GpioPortStride;
    const bool valid_port = uint32_t(gpio->port) >= address::GPIOA &&
                            offset % address::GpioPortStride == 0 && port < address::GpioPortCount;
    const uint32_t mask = gpio->pin;
    if (!valid_port || mask == 0 || (mask & (mask - 1)) != 0) {
        mavo_crash("Invalid argument");
    }
    return {GPIO(port), port, uint32_t(__builtin_ctz(mask)), mask};
}

void set_pull(const Pin& p, GpioPull pull) {
    switch (pull) {
    case GpioPullNo:
    case GpioPullUp:
    case GpioPullDown:
        p.regs.PUPDR.modify(gpio::two_bit_mask(p.number), uint32_t(pull) << (2 * p.number));
        return;
    }
    mavo_crash("Incorrect GpioPull");
}

Reg32& exticr(const Pin& p) {
    return EXTI().EXTICR[exti::exticr_index(p.number)];
}
uint32_t exticr_shift(const Pin& p) {
    return 8 * (p.number % 4);
}

void update_bit(Reg32& reg, uint32_t mask, bool set) {
    if (set) {
        reg |= mask;
    } else {
        reg &= ~mask;
    }
}

// An interrupt or event mode: input, the line routed to this port, its triggers.
void configure_line(const Pin& p, GpioMode mode) {
    p.regs.MODER.modify(gpio::two_bit_mask(p.number), gpio::ModeInput << (2 * p.number));
    exticr(p).modify(exti::exticr_mask(p.number), p.port << exticr_shift(p));
    const bool event = mode >= GpioModeEventRise;
    const GpioMode edge = GpioMode(event ? mode - 3 : mode);
    update_bit(EXTI().RTSR1, p.mask, edge != GpioModeInterruptFall);
    update_bit(EXTI().FTSR1, p.mask, edge != GpioModeInterruptRise);
    update_bit(EXTI().EMR1, p.mask, event);
}

// A pin that leaves interrupt use gives its line back: masked, no pending edge, no trigger.
void release_line(const Pin& p) {
    const bool owns_line = ((exticr(p) & exti::exticr_mask(p.number)) >> exticr_shift(p)) == p.port;
    if (owns_line && (EXTI().IMR1 & p.mask)) {
        EXTI().IMR1 &= ~p.mask;
        EXTI().RPR1 = p.mask;
        EXTI().FPR1 = p.mask;
        EXTI().RTSR1 &= ~p.mask;
        EXTI().FTSR1 &= ~p.mask;
    }
}

void set_mode(const Pin& p, uint32_t moder, bool open_drain) {
    update_bit(p.regs.OTYPER, p.mask, open_drain);
    p.regs.MODER.modify(gpio::two_bit_mask(p.number), moder << (2 * p.number));
}

void handle_line(uint32_t line) {
    const uint32_t mask = 1u << line;
    const GpioInterrupt& handler = gpio_interrupt[line];
    for (Reg32* pending : {&EXTI().RPR1, &EXTI().FPR1}) {
        if (*pending & mask) {
            if (handler.callback) {
                handler.callback(handler.context);
            }
            *pending = mask;
        }
    }
}

} // namespace

extern "C" {

void mavo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn) {
    const Pin p = resolve(gpio);
    mavo::CriticalSection critical;
    p.regs.OSPEEDR.modify(gpio::two_bit_mask(p.number), (uint32_t(speed) & 3u) << (2 * p.number));
    set_pull(p, pull);
    if (mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall) {
        configure_line(p, mode);
        return;
    }
    release_line(p);
    if (mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
        mavo_check(alt_fn < GpioAltFnUnused);
        p.regs.AFR[p.number / 8].modify(gpio::af_mask(p.number), uint32_t(alt_fn)
                                                                     << (4 * (p.number % 8)));
    }
    switch (mode) {
    case GpioModeInput:
        set_mode(p, gpio::ModeInput, false);
        return;
    case GpioModeOutputPushPull:
        set_mode(p, gpio::ModeOutput, false);
        return;
    case GpioModeOutputOpenDrain:
        set_mode(p, gpio::ModeOutput, true);
        return;
    case GpioModeAltFunctionPushPull:
        set_mode(p, gpio::ModeAlternate, false);
        return;
    case GpioModeAltFunctionOpenDrain:
        set_mode(p, gpio::ModeAlternate, true);
        return;
    case GpioModeAnalog:
        set_mode(p, gpio::ModeAnalog, false);
        return;
    default:
        break;
    }
    mavo_crash("Incorrect GpioMode");
}

void mavo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    mavo_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    mavo_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void mavo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    mavo_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

void mavo_hal_gpio_set_sleep_pull(const GpioPin* gpio, GpioPull pull) {
    mavo_check(uint32_t(pull) <= GpioPullDown);
    const Pin p = resolve(gpio);
    mavo::CriticalSection critical;
    pwr::PortPull& standby = PWR().PORT[p.port];
    update_bit(standby.PUCR, p.mask, pull == GpioPullUp);
    update_bit(standby.PDCR, p.mask, pull == GpioPullDown);
}

void mavo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context) {
    const Pin p = resolve(gpio);
    mavo_check(callback);
    mavo::CriticalSection critical;
    GpioInterrupt& slot = gpio_interrupt[p.number];
    mavo_check(slot.callback == nullptr);
    slot.context = context;
    slot.callback = callback;
    EXTI().IMR1 |= p.mask;
}

void mavo_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    const Pin p = resolve(gpio);
    mavo::CriticalSection critical;
    EXTI().IMR1 |= p.mask;
}

void mavo_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    const Pin p = resolve(gpio);
    mavo::CriticalSection critical;
    EXTI().IMR1 &= ~p.mask;
}

#define MAVO_EXTI_HANDLER(n)                                                                       \
    void EXTI##n##_IRQHandler(void) {                                                              \
        handle_line(n);                                                                            \
    }
MAVO_EXTI_HANDLER(0)
MAVO_EXTI_HANDLER(1)
MAVO_EXTI_HANDLER(2)
MAVO_EXTI_HANDLER(3)
MAVO_EXTI_HANDLER(4)
MAVO_EXTI_HANDLER(5)
MAVO_EXTI_HANDLER(6)
MAVO_EXTI_HANDLER(7)
MAVO_EXTI_HANDLER(8)
MAVO_EXTI_HANDLER(9)
MAVO_EXTI_HANDLER(10)
MAVO_EXTI_HANDLER(11)
MAVO_EXTI_HANDLER(12)
MAVO_EXTI_HANDLER(13)
MAVO_EXTI_HANDLER(14)
MAVO_EXTI_HANDLER(15)
}
