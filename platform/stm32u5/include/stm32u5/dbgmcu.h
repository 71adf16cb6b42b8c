// DBGMCU: the microcontroller's debug support.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace dbgmcu {

struct Registers {
    Reg32 IDCODE; // 0x00
    Reg32 CR;     // 0x04
    Reg32 APB1FZR1;
    Reg32 APB1FZR2;
    Reg32 APB2FZR; // 0x10
    Reg32 APB3FZR;
};

namespace cr {
inline constexpr Field<1> DBG_STOP;    // debug kept clocked in stop mode
inline constexpr Field<2> DBG_STANDBY; // debug kept clocked in stand-by mode
} // namespace cr

} // namespace dbgmcu

inline dbgmcu::Registers& DBGMCU() {
    return *block<dbgmcu::Registers>(address::DBGMCU);
}

} // namespace stm32u5
