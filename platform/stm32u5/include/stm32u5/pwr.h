// PWR: power control.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace pwr {

// Stand-by pull-up / pull-down control of one GPIO port.
struct PortPull {
    Reg32 PUCR;
    Reg32 PDCR;
};

struct Registers {
    Reg32 CR1; // 0x00
    Reg32 CR2;
    Reg32 CR3;
    Reg32 VOSR;  // 0x0C
    Reg32 SVMCR; // 0x10
    Reg32 WUCR1;
    Reg32 WUCR2;
    Reg32 WUCR3;
    Reg32 BDCR1; // 0x20
    Reg32 BDCR2;
    Reg32 DBPR; // 0x28
    Reg32 UCPDR;
    Reg32 SECCFGR; // 0x30
    Reg32 PRIVCFGR;
    Reg32 SR; // 0x38
    Reg32 SVMSR;
    Reg32 BDSR; // 0x40
    Reg32 WUSR;
    Reg32 WUSCR; // 0x48
    Reg32 APCR;
    PortPull PORT[10]; // 0x50: ports A..J
};

static_assert(offsetof(Registers, VOSR) == 0x0C);
static_assert(offsetof(Registers, BDCR1) == 0x20);
static_assert(offsetof(Registers, DBPR) == 0x28);
static_assert(offsetof(Registers, WUSCR) == 0x48);
static_assert(offsetof(Registers, PORT) == 0x50);
static_assert(sizeof(Registers) == 0xA0);

namespace vosr {
inline constexpr Field<14> BOOSTRDY;
inline constexpr Field<15> VOSRDY;
inline constexpr Field<16, 2> VOS;
inline constexpr Field<18> BOOSTEN;
inline constexpr Field<13> USBBOOSTRDY;
inline constexpr Field<19> USBPWREN;
inline constexpr Field<20> USBBOOSTEN;
inline constexpr uint32_t Range1 = 3; // the highest core voltage, up to 160 MHz
inline constexpr uint32_t Range4 = 0;
} // namespace vosr

namespace svmcr {
inline constexpr Field<28> USV;   // VDDUSB independent USB supply valid
inline constexpr Field<29> IO2SV; // VDDIO2 independent I/O supply valid
} // namespace svmcr

namespace bdcr1 {
inline constexpr Field<0> BREN; // backup RAM retained in stand-by and VBAT modes
} // namespace bdcr1

namespace dbpr {
inline constexpr Field<0> DBP; // backup domain write protection disabled
} // namespace dbpr

namespace ucpdr {
inline constexpr Field<0> UCPD_DBDIS; // dead-battery pull-downs disabled
} // namespace ucpdr

namespace wusr {
inline constexpr uint32_t All = 0xFF; // WUF1..WUF8
} // namespace wusr

} // namespace pwr

inline pwr::Registers& PWR() {
    return *block<pwr::Registers>(address::PWR);
}

} // namespace stm32u5
