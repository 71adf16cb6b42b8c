// SYSCFG: system configuration controller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace syscfg {

struct Registers {
    Reg32 SECCFGR; // 0x00
    Reg32 CFGR1;
    Reg32 FPUIMR; // 0x08
    Reg32 CNSLCKR;
    Reg32 CSLCKR; // 0x10
    Reg32 CFGR2;
    Reg32 MESR;
    Reg32 CCCSR;
    Reg32 CCVR; // 0x20
    Reg32 CCCR;
    uint32_t reserved28;
    Reg32 RSSCMDR; // 0x2C
    uint32_t reserved30[17];
    Reg32 OTGHSPHYCR; // 0x74
    Reg32 OTGHSPHYTUNER2;
};

static_assert(offsetof(Registers, FPUIMR) == 0x08);
static_assert(offsetof(Registers, RSSCMDR) == 0x2C);
static_assert(offsetof(Registers, OTGHSPHYCR) == 0x74);

namespace fpuimr {
// Interrupt enables of the floating-point exceptions: invalid operation, divide-by-zero,
// underflow, overflow, input denormal, inexact.
inline constexpr Field<0, 6> FPU_IE;
} // namespace fpuimr

namespace otghsphycr {
inline constexpr Field<0> EN;
inline constexpr Field<1> PDCTRL;
inline constexpr Field<2, 4> CLKSEL;
inline constexpr uint32_t Clk16MHz = 3;
} // namespace otghsphycr

} // namespace syscfg

inline syscfg::Registers& SYSCFG() {
    return *block<syscfg::Registers>(address::SYSCFG);
}

} // namespace stm32u5
