// FLASH: the embedded flash controller (non-secure registers), and the factory data words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace flash {

struct Registers {
    Reg32 ACR; // 0x00
    uint32_t reserved04;
    Reg32 NSKEYR; // 0x08
    Reg32 SECKEYR;
    Reg32 OPTKEYR; // 0x10
    uint32_t reserved14;
    Reg32 PDKEY1R; // 0x18
    Reg32 PDKEY2R;
    Reg32 NSSR; // 0x20
    Reg32 SECSR;
    Reg32 NSCR; // 0x28
    Reg32 SECCR;
    Reg32 ECCR; // 0x30
    Reg32 OPSR;
    uint32_t reserved38[2];
    Reg32 OPTR; // 0x40
    Reg32 NSBOOTADD0R;
    Reg32 NSBOOTADD1R;
    Reg32 SECBOOTADD0R;
    Reg32 SECWM1R1; // 0x50
    Reg32 SECWM1R2;
    Reg32 WRP1AR;
    Reg32 WRP1BR;
    Reg32 SECWM2R1; // 0x60
    Reg32 SECWM2R2;
    Reg32 WRP2AR;
    Reg32 WRP2BR;
};

static_assert(offsetof(Registers, NSKEYR) == 0x08);
static_assert(offsetof(Registers, OPTKEYR) == 0x10);
static_assert(offsetof(Registers, NSSR) == 0x20);
static_assert(offsetof(Registers, NSCR) == 0x28);
static_assert(offsetof(Registers, OPTR) == 0x40);
static_assert(offsetof(Registers, WRP2BR) == 0x6C);

// Unlock sequences of the control register and of the option bytes.
inline constexpr uint32_t Key1 = 0x45670123;
inline constexpr uint32_t Key2 = 0xCDEF89AB;
inline constexpr uint32_t OptKey1 = 0x08192A3B;
inline constexpr uint32_t OptKey2 = 0x4C5D6E7F;

inline constexpr uint32_t PageSize = 8192;
inline constexpr uint32_t QuadWord = 16;   // the smallest programmable unit
inline constexpr uint32_t BurstSize = 128; // eight quad-words, programmed as one

namespace acr {
inline constexpr Field<0, 4> LATENCY;
inline constexpr Field<8> PRFTEN;
} // namespace acr

namespace nssr {
inline constexpr Field<0> EOP;
inline constexpr Field<1> OPERR;
inline constexpr Field<3> PROGERR;
inline constexpr Field<4> WRPERR;
inline constexpr Field<5> PGAERR;
inline constexpr Field<6> SIZERR;
inline constexpr Field<7> PGSERR;
inline constexpr Field<13> OPTWERR;
inline constexpr Field<16> BSY;
inline constexpr Field<17> WDW;
// The flags a program or erase operation can raise.
inline constexpr uint32_t Errors = OPERR | PROGERR | WRPERR | PGAERR | SIZERR | PGSERR;
} // namespace nssr

namespace nscr {
inline constexpr Field<0> PG;
inline constexpr Field<1> PER;
inline constexpr Field<2> MER1;
inline constexpr Field<3, 8> PNB;
inline constexpr Field<11> BKER;
inline constexpr Field<14> BWR;
inline constexpr Field<15> MER2;
inline constexpr Field<16> STRT;
inline constexpr Field<17> OPTSTRT;
inline constexpr Field<24> EOPIE;
inline constexpr Field<25> ERRIE;
inline constexpr Field<27> OBL_LAUNCH;
inline constexpr Field<30> OPTLOCK;
inline constexpr Field<31> LOCK;
} // namespace nscr

namespace optr {
inline constexpr Field<0, 8> RDP;
inline constexpr Field<20> SWAP_BANK;
inline constexpr Field<21> DUALBANK;
inline constexpr Field<28> PA15_PUPEN; // PA15 pull-up enabled at reset
} // namespace optr

} // namespace flash

inline flash::Registers& FLASH() {
    return *block<flash::Registers>(address::FLASH);
}

// The flash size data word (KiB) as the factory wrote it.
inline uint16_t flash_size_kib() {
    return uint16_t(memory_read32(address::FlashSize));
}

// Word `index` (0..2) of the 96-bit unique device ID.
inline uint32_t unique_id_word(uint32_t index) {
    return memory_read32(address::UniqueId + 4 * index);
}

} // namespace stm32u5
