// SPI: the serial peripheral interface (SPI1), with its FIFO and transfer sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace spi {

struct Registers {
    Reg32 CR1; // 0x00
    Reg32 CR2;
    Reg32 CFG1; // 0x08
    Reg32 CFG2;
    Reg32 IER; // 0x10
    Reg32 SR;
    Reg32 IFCR; // 0x18
    Reg32 AUTOCR;
    Reg32 TXDR; // 0x20
    uint32_t reserved24[3];
    Reg32 RXDR; // 0x30
    uint32_t reserved34[3];
    Reg32 CRCPOLY; // 0x40
    Reg32 TXCRC;
    Reg32 RXCRC;
    Reg32 UDRDR; // 0x4C
};

static_assert(offsetof(Registers, TXDR) == 0x20);
static_assert(offsetof(Registers, RXDR) == 0x30);
static_assert(offsetof(Registers, CRCPOLY) == 0x40);

inline constexpr uint32_t FifoBytes = 16; // SPI1 and SPI2

namespace cr1 {
inline constexpr Field<0> SPE;
inline constexpr Field<9> CSTART;
inline constexpr Field<11> HDDIR;
inline constexpr Field<12> SSI;
} // namespace cr1

namespace cr2 {
inline constexpr Field<0, 16> TSIZE;
} // namespace cr2

namespace cfg1 {
inline constexpr Field<0, 5> DSIZE; // bits per frame - 1
inline constexpr Field<5, 4> FTHLV;
inline constexpr Field<16, 5> CRCSIZE;
inline constexpr Field<22> CRCEN;
inline constexpr Field<28, 3> MBR; // kernel clock / 2^(MBR + 1)
} // namespace cfg1

namespace cfg2 {
inline constexpr Field<17, 2> COMM;
inline constexpr uint32_t CommFullDuplex = 0;
inline constexpr uint32_t CommSimplexTx = 1;
inline constexpr uint32_t CommSimplexRx = 2;
inline constexpr uint32_t CommHalfDuplex = 3;
inline constexpr Field<22> MASTER;
inline constexpr Field<23> LSBFRST;
inline constexpr Field<24> CPHA;
inline constexpr Field<25> CPOL;
inline constexpr Field<26> SSM;
inline constexpr Field<29> SSOE;
} // namespace cfg2

namespace sr {
inline constexpr Field<0> RXP;
inline constexpr Field<1> TXP;
inline constexpr Field<3> EOT;
inline constexpr Field<4> TXTF;
inline constexpr Field<6> OVR;
inline constexpr Field<9> MODF;
inline constexpr Field<12> TXC;
} // namespace sr

namespace ifcr {
inline constexpr Field<3> EOTC;
inline constexpr Field<4> TXTFC;
inline constexpr Field<6> OVRC;
inline constexpr Field<9> MODFC;
} // namespace ifcr

} // namespace spi

inline spi::Registers& SPI1() {
    return *block<spi::Registers>(address::SPI1);
}

} // namespace stm32u5
