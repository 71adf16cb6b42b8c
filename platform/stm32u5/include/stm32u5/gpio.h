// GPIO: general-purpose I/O ports A..J.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace gpio {

struct Registers {
    Reg32 MODER;   // 0x00: 2 bits per pin
    Reg32 OTYPER;  // 1 bit per pin: 0 push-pull, 1 open drain
    Reg32 OSPEEDR; // 2 bits per pin
    Reg32 PUPDR;   // 2 bits per pin
    Reg32 IDR;     // 0x10
    Reg32 ODR;
    Reg32 BSRR; // low half sets, high half resets
    Reg32 LCKR;
    Reg32 AFR[2]; // 0x20: 4 bits per pin, AFRL for pins 0..7, AFRH for 8..15
    Reg32 BRR;    // 0x28
    Reg32 HSLVR;
    Reg32 SECCFGR; // 0x30
};

static_assert(offsetof(Registers, IDR) == 0x10);
static_assert(offsetof(Registers, AFR) == 0x20);
static_assert(offsetof(Registers, SECCFGR) == 0x30);

// MODER values.
inline constexpr uint32_t ModeInput = 0;
inline constexpr uint32_t ModeOutput = 1;
inline constexpr uint32_t ModeAlternate = 2;
inline constexpr uint32_t ModeAnalog = 3;

// PUPDR values.
inline constexpr uint32_t PullNone = 0;
inline constexpr uint32_t PullUp = 1;
inline constexpr uint32_t PullDown = 2;

// The two-bit field of pin `pin` (0..15) in MODER, OSPEEDR or PUPDR.
constexpr uint32_t two_bit_mask(uint32_t pin) {
    return 3u << (2 * pin);
}
// The four-bit field of pin `pin` in its alternate-function register.
constexpr uint32_t af_mask(uint32_t pin) {
    return 0xFu << (4 * (pin % 8));
}

} // namespace gpio

// Port 0 = A .. 9 = J.
inline uint32_t gpio_base(uint32_t port) {
    return address::GPIOA + port * address::GpioPortStride;
}
inline gpio::Registers& GPIO(uint32_t port) {
    return *block<gpio::Registers>(gpio_base(port));
}

} // namespace stm32u5
