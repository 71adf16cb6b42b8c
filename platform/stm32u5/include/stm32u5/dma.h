// GPDMA1 and LPDMA1: the general-purpose and low-power DMA controllers. Both have the same
// channel layout; GPDMA1 has 16 channels (12..15 with two-dimensional addressing), LPDMA1 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace dma {

struct Channel {
    Reg32 LBAR; // 0x00
    uint32_t reserved04[2];
    Reg32 FCR; // 0x0C
    Reg32 SR;  // 0x10
    Reg32 CR;  // 0x14
    uint32_t reserved18[10];
    Reg32 TR1; // 0x40
    Reg32 TR2;
    Reg32 BR1; // 0x48
    Reg32 SAR;
    Reg32 DAR; // 0x50
    Reg32 TR3;
    Reg32 BR2; // 0x58
    uint32_t reserved5c[8];
    Reg32 LLR; // 0x7C
};

struct Registers {
    Reg32 SECCFGR; // 0x00
    Reg32 PRIVCFGR;
    Reg32 RCFGLOCKR; // 0x08
    Reg32 MISR;
    Reg32 SMISR; // 0x10
    uint32_t reserved14[15];
    Channel CH[16]; // 0x50
};

static_assert(sizeof(Channel) == 0x80);
static_assert(offsetof(Channel, TR1) == 0x40);
static_assert(offsetof(Channel, LLR) == 0x7C);
static_assert(offsetof(Registers, CH) == 0x50);

inline constexpr uint32_t GpdmaChannels = 16;
inline constexpr uint32_t LpdmaChannels = 4;
inline constexpr uint32_t ChannelOffset(uint32_t n) {
    return 0x50 + n * 0x80;
}

namespace cr {
inline constexpr Field<0> EN;
inline constexpr Field<1> RESET;
inline constexpr Field<2> SUSP;
inline constexpr Field<8> TCIE;
inline constexpr Field<9> HTIE;
inline constexpr Field<10> DTEIE;
inline constexpr Field<11> ULEIE;
inline constexpr Field<12> USEIE;
inline constexpr Field<13> SUSPIE;
inline constexpr Field<14> TOIE;
inline constexpr Field<22, 2> PRIO;
} // namespace cr

// SR flags; FCR clears them by writing 1 at the same positions.
namespace sr {
inline constexpr Field<0> IDLEF;
inline constexpr Field<8> TCF;
inline constexpr Field<9> HTF;
inline constexpr Field<10> DTEF;
inline constexpr Field<11> ULEF;
inline constexpr Field<12> USEF;
inline constexpr Field<13> SUSPF;
inline constexpr Field<14> TOF;
inline constexpr uint32_t AllFlags = 0x7F00;
} // namespace sr

namespace tr1 {
inline constexpr Field<0, 2> SDW_LOG2;
inline constexpr Field<3> SINC;
inline constexpr Field<16, 2> DDW_LOG2;
inline constexpr Field<19> DINC;
} // namespace tr1

namespace tr2 {
inline constexpr Field<0, 7> REQSEL;
inline constexpr Field<9> SWREQ; // memory to memory, no peripheral request
inline constexpr Field<10> DREQ; // the request comes from the destination
inline constexpr Field<30, 2> TCEM;
} // namespace tr2

namespace br1 {
inline constexpr Field<0, 16> BNDT;
} // namespace br1

// Request lines (REQSEL) of the peripherals this system moves data for.
namespace request {
inline constexpr uint32_t SPI1_TX = 7;
inline constexpr uint32_t USART1_RX = 24;
inline constexpr uint32_t USART1_TX = 25;
inline constexpr uint32_t USART2_RX = 26;
inline constexpr uint32_t USART2_TX = 27;
inline constexpr uint32_t SAI1_A = 36;
inline constexpr uint32_t OCTOSPI1 = 40;
inline constexpr uint32_t UCPD1_TX = 90;
inline constexpr uint32_t UCPD1_RX = 91;
} // namespace request

} // namespace dma

inline dma::Registers& GPDMA1() {
    return *block<dma::Registers>(address::GPDMA1);
}
inline dma::Registers& LPDMA1() {
    return *block<dma::Registers>(address::LPDMA1);
}

} // namespace stm32u5
