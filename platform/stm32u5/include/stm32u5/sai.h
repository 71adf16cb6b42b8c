// SAI1: the serial audio interface; block A drives the amplifier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace sai {

struct Block {
    Reg32 CR1; // 0x04 / 0x24
    Reg32 CR2;
    Reg32 FRCR;
    Reg32 SLOTR;
    Reg32 IM;
    Reg32 SR;
    Reg32 CLRFR;
    Reg32 DR;
};

struct Registers {
    Reg32 GCR;   // 0x00
    Block A;     // 0x04
    Block B;     // 0x24
    Reg32 PDMCR; // 0x44
    Reg32 PDMDLY;
};

static_assert(offsetof(Registers, A) == 0x04);
static_assert(offsetof(Registers, B) == 0x24);
static_assert(offsetof(Registers, PDMCR) == 0x44);

inline constexpr uint32_t FifoWords = 8;

namespace cr1 {
inline constexpr Field<0, 2> MODE;
inline constexpr uint32_t ModeMasterTx = 0;
inline constexpr Field<2, 2> PRTCFG; // 0: free protocol
inline constexpr Field<5, 3> DS;
inline constexpr uint32_t Ds16Bits = 4;
inline constexpr Field<8> LSBFIRST;
inline constexpr Field<9> CKSTR;
inline constexpr Field<10, 2> SYNCEN;
inline constexpr Field<12> MONO;
inline constexpr Field<13> OUTDRIV;
inline constexpr Field<16> SAIEN;
inline constexpr Field<17> DMAEN;
inline constexpr Field<19> NODIV;
inline constexpr Field<20, 6> MCKDIV;
inline constexpr Field<26> OSR;
inline constexpr Field<27> MCKEN;
} // namespace cr1

namespace cr2 {
inline constexpr Field<0, 3> FTH;
inline constexpr uint32_t FthEmpty = 0;
inline constexpr Field<3> FFLUSH;
} // namespace cr2

namespace frcr {
inline constexpr Field<0, 8> FRL;   // frame length - 1, in bit clocks
inline constexpr Field<8, 7> FSALL; // frame sync active length - 1
inline constexpr Field<16> FSDEF;   // frame sync marks the channel side
inline constexpr Field<17> FSPOL;   // 1: active high
inline constexpr Field<18> FSOFF;   // asserted one bit before the first bit of the slot
} // namespace frcr

namespace slotr {
inline constexpr Field<0, 5> FBOFF;
inline constexpr Field<6, 2> SLOTSZ;
inline constexpr uint32_t Slot16Bits = 1;
inline constexpr Field<8, 4> NBSLOT; // slots - 1
inline constexpr Field<16, 16> SLOTEN;
} // namespace slotr

namespace sr {
inline constexpr Field<0> OVRUDR;
inline constexpr Field<3> FREQ;
inline constexpr Field<16, 3> FLVL;
} // namespace sr

namespace pdmcr {
inline constexpr Field<0> PDMEN;
} // namespace pdmcr

} // namespace sai

inline sai::Registers& SAI1() {
    return *block<sai::Registers>(address::SAI1);
}

} // namespace stm32u5
