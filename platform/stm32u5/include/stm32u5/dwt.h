// DWT cycle counter and the debug control block (DHCSR, DEMCR).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace dwt {

struct Registers {
    Reg32 CTRL; // 0x00
    Reg32 CYCCNT;
};

namespace ctrl {
inline constexpr Field<0> CYCCNTENA;
} // namespace ctrl

} // namespace dwt

inline dwt::Registers& DWT() {
    return *block<dwt::Registers>(address::DWT);
}

namespace dcb {

inline constexpr uint32_t Base = address::SCS + 0xDF0;

struct Registers {
    Reg32 DHCSR; // 0x00
    Reg32 DCRSR;
    Reg32 DCRDR;
    Reg32 DEMCR; // 0x0C
};

namespace dhcsr {
inline constexpr Field<0> C_DEBUGEN;
} // namespace dhcsr

namespace demcr {
inline constexpr Field<16> MON_EN;
inline constexpr Field<24> TRCENA;
} // namespace demcr

} // namespace dcb

inline dcb::Registers& DCB() {
    return *block<dcb::Registers>(dcb::Base);
}

} // namespace stm32u5
