// TAMP: tamper detection and the backup registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace tamp {

inline constexpr uint32_t BackupRegisters = 32;

struct Registers {
    Reg32 CR1; // 0x00
    Reg32 CR2;
    Reg32 CR3;
    Reg32 FLTCR;
    Reg32 ATCR1; // 0x10
    Reg32 ATSEEDR;
    Reg32 ATOR;
    Reg32 ATCR2;
    Reg32 SECCFGR; // 0x20
    Reg32 PRIVCFGR;
    uint32_t reserved28;
    Reg32 IER; // 0x2C
    Reg32 SR;  // 0x30
    Reg32 MISR;
    Reg32 SMISR;
    Reg32 SCR;    // 0x3C
    Reg32 COUNTR; // 0x40
    uint32_t reserved44[4];
    Reg32 ERCFGR; // 0x54
    uint32_t reserved58[42];
    Reg32 BKPR[BackupRegisters]; // 0x100: BKP0R..BKP31R
};

static_assert(offsetof(Registers, SECCFGR) == 0x20);
static_assert(offsetof(Registers, IER) == 0x2C);
static_assert(offsetof(Registers, ERCFGR) == 0x54);
static_assert(offsetof(Registers, BKPR) == 0x100);

namespace seccfgr {
inline constexpr Field<0, 8> BKPRWSEC;
inline constexpr Field<16, 8> BKPWSEC;
} // namespace seccfgr

namespace privcfgr {
inline constexpr Field<29> BKPRWPRIV;
inline constexpr Field<30> BKPWPRIV;
} // namespace privcfgr

} // namespace tamp

inline tamp::Registers& TAMP() {
    return *block<tamp::Registers>(address::TAMP);
}

} // namespace stm32u5
