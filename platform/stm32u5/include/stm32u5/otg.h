// OTG_HS: the USB high-speed core (the registers its power-up touches).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace otg {

struct Registers {
    Reg32 GOTGCTL; // 0x000
    Reg32 GOTGINT;
    Reg32 GAHBCFG; // 0x008
    Reg32 GUSBCFG;
    Reg32 GRSTCTL; // 0x010
    Reg32 GINTSTS;
    Reg32 GINTMSK; // 0x018
    uint32_t reserved01c[7];
    Reg32 GCCFG; // 0x038
    Reg32 CID;
    uint32_t reserved040[496];
    Reg32 DCFG; // 0x800
    Reg32 DCTL; // 0x804
};

static_assert(offsetof(Registers, GRSTCTL) == 0x010);
static_assert(offsetof(Registers, GCCFG) == 0x038);
static_assert(offsetof(Registers, DCTL) == 0x804);

namespace gotgctl {
inline constexpr Field<6> BVALOEN;
inline constexpr Field<7> BVALOVAL;
} // namespace gotgctl

namespace gahbcfg {
inline constexpr Field<0> GINTMSK; // global interrupt unmasked
} // namespace gahbcfg

namespace grstctl {
inline constexpr Field<0> CSRST;
inline constexpr Field<31> AHBIDL;
} // namespace grstctl

namespace gccfg {
inline constexpr Field<21> VBDEN;
} // namespace gccfg

namespace dctl {
inline constexpr Field<1> SDIS;
} // namespace dctl

} // namespace otg

inline otg::Registers& OTG_HS() {
    return *block<otg::Registers>(address::OTG_HS);
}

} // namespace stm32u5
