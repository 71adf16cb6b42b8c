// MPU: the Armv8-M memory protection unit of the Cortex-M33.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace mpu {

inline constexpr uint32_t Base = address::SCS + 0xD90;
inline constexpr uint32_t Granule = 32; // base and limit are multiples of 32 bytes

// Aliases of RBAR and RLAR for regions RNR+1..RNR+3.
struct RegionAlias {
    Reg32 RBAR;
    Reg32 RLAR;
};

struct Registers {
    Reg32 TYPE; // 0x00
    Reg32 CTRL;
    Reg32 RNR;
    Reg32 RBAR; // 0x0C
    Reg32 RLAR;
    RegionAlias ALIAS[3]; // 0x14
    uint32_t reserved2c;
    Reg32 MAIR[2]; // 0x30: memory attributes 0..3, 4..7
};

static_assert(offsetof(Registers, RBAR) == 0x0C);
static_assert(offsetof(Registers, MAIR) == 0x30);

namespace ctrl {
inline constexpr Field<0> ENABLE;
inline constexpr Field<1> HFNMIENA;
inline constexpr Field<2> PRIVDEFENA; // default memory map for privileged code
} // namespace ctrl

namespace rbar {
inline constexpr Field<0> XN;
inline constexpr Field<1, 2> AP;
inline constexpr Field<3, 2> SH;
inline constexpr uint32_t BaseMask = 0xFFFFFFE0;
inline constexpr uint32_t ApReadWritePrivileged = 0;
inline constexpr uint32_t ApReadWriteAny = 1;
inline constexpr uint32_t ApReadOnlyPrivileged = 2;
inline constexpr uint32_t ApReadOnlyAny = 3;
} // namespace rbar

namespace rlar {
inline constexpr Field<0> EN;
inline constexpr Field<1, 3> AttrIndx;
inline constexpr uint32_t LimitMask = 0xFFFFFFE0;
} // namespace rlar

} // namespace mpu

inline mpu::Registers& MPU() {
    return *block<mpu::Registers>(mpu::Base);
}

} // namespace stm32u5
