// EXTI: extended interrupt and event controller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace exti {

struct Registers {
    Reg32 RTSR1; // 0x00: rising trigger selection
    Reg32 FTSR1; // falling trigger selection
    Reg32 SWIER1;
    Reg32 RPR1; // 0x0C: rising edge pending, write 1 to clear
    Reg32 FPR1; // falling edge pending, write 1 to clear
    Reg32 SECCFGR1;
    Reg32 PRIVCFGR1; // 0x18
    uint32_t reserved1c[17];
    Reg32 EXTICR[4]; // 0x60: GPIO port of each line, 8 bits per line
    Reg32 LOCKR;     // 0x70
    uint32_t reserved74[3];
    Reg32 IMR1; // 0x80: interrupt mask (1 = line enabled)
    Reg32 EMR1; // event mask
};

static_assert(offsetof(Registers, EXTICR) == 0x60);
static_assert(offsetof(Registers, LOCKR) == 0x70);
static_assert(offsetof(Registers, IMR1) == 0x80);
static_assert(offsetof(Registers, EMR1) == 0x84);

inline constexpr uint32_t GpioLines = 16;

// The EXTICR register and field of GPIO line `line` (0..15).
constexpr uint32_t exticr_index(uint32_t line) {
    return line / 4;
}
constexpr uint32_t exticr_mask(uint32_t line) {
    return 0xFFu << (8 * (line % 4));
}

} // namespace exti

inline exti::Registers& EXTI() {
    return *block<exti::Registers>(address::EXTI);
}

} // namespace stm32u5
