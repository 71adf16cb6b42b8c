// ICACHE: the instruction cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace icache {

struct Registers {
    Reg32 CR; // 0x00
    Reg32 SR;
    Reg32 IER;
    Reg32 FCR;
    Reg32 HMONR; // 0x10
    Reg32 MMONR;
    uint32_t reserved18[2];
    Reg32 CRR[4]; // 0x20
};

static_assert(offsetof(Registers, CRR) == 0x20);

namespace cr {
inline constexpr Field<0> EN;
inline constexpr Field<1> CACHEINV;
inline constexpr Field<2> WAYSEL; // 0: direct mapped (1-way), 1: 2-way set associative
} // namespace cr

namespace sr {
inline constexpr Field<0> BUSYF;
inline constexpr Field<1> BSYENDF;
inline constexpr Field<2> ERRF;
} // namespace sr

namespace fcr {
inline constexpr Field<1> CBSYENDF;
} // namespace fcr

} // namespace icache

inline icache::Registers& ICACHE() {
    return *block<icache::Registers>(address::ICACHE);
}

} // namespace stm32u5
