// Interrupt lines of the STM32U5 by name (exception number = 16 + line), from chip.def.
#pragma once

#include <cstdint>

namespace stm32u5::irq {

inline constexpr uint32_t ExceptionOffset = 16;

#define STM32U5_INTERRUPT(line, name, owner) inline constexpr uint32_t name = line;
#include "stm32u5/chip.def"

// The number of lines: one past the highest.
inline constexpr uint32_t Count = [] {
    uint32_t count = 0;
#define STM32U5_INTERRUPT(line, name, owner) count = line + 1 > count ? line + 1 : count;
#include "stm32u5/chip.def"
    return count;
}();

} // namespace stm32u5::irq

namespace stm32u5::exception {

inline constexpr uint32_t Reset = 1;
#define STM32U5_EXCEPTION(number, id, name) inline constexpr uint32_t id = number;
#include "stm32u5/chip.def"

// Entries of the vector table: the initial stack pointer, the exceptions, the lines.
inline constexpr uint32_t VectorCount = irq::ExceptionOffset + irq::Count;

} // namespace stm32u5::exception
