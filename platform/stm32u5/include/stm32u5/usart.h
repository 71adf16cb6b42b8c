// USART/UART: the universal synchronous/asynchronous receiver-transmitters (USART1..3,
// UART4..5, USART6), in FIFO mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace usart {

struct Registers {
    Reg32 CR1; // 0x00
    Reg32 CR2;
    Reg32 CR3;
    Reg32 BRR; // 0x0C
    Reg32 GTPR;
    Reg32 RTOR;
    Reg32 RQR; // 0x18
    Reg32 ISR;
    Reg32 ICR; // 0x20
    Reg32 RDR;
    Reg32 TDR; // 0x28
    Reg32 PRESC;
    Reg32 AUTOCR; // 0x30
};

static_assert(offsetof(Registers, BRR) == 0x0C);
static_assert(offsetof(Registers, ISR) == 0x1C);
static_assert(offsetof(Registers, TDR) == 0x28);
static_assert(offsetof(Registers, AUTOCR) == 0x30);

inline constexpr uint32_t FifoDepth = 8;
// The prescaler steps PRESC 0..11 divide the kernel clock by.
inline constexpr uint16_t PrescalerSteps[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

namespace cr1 {
inline constexpr Field<0> UE;
inline constexpr Field<2> RE;
inline constexpr Field<3> TE;
inline constexpr Field<4> IDLEIE;
inline constexpr Field<5> RXFNEIE;
inline constexpr Field<6> TCIE;
inline constexpr Field<7> TXFNFIE;
inline constexpr Field<8> PEIE;
inline constexpr Field<9> PS; // 1: odd parity
inline constexpr Field<10> PCE;
inline constexpr Field<12> M0;
inline constexpr Field<15> OVER8;
inline constexpr Field<28> M1;
inline constexpr Field<29> FIFOEN;
inline constexpr Field<30> TXFEIE;
inline constexpr Field<31> RXFFIE;
} // namespace cr1

namespace cr2 {
inline constexpr Field<12, 2> STOP;
inline constexpr uint32_t Stop1 = 0;
inline constexpr uint32_t Stop0_5 = 1;
inline constexpr uint32_t Stop2 = 2;
inline constexpr uint32_t Stop1_5 = 3;
inline constexpr Field<20> ABREN;
inline constexpr Field<21, 2> ABRMOD;
} // namespace cr2

namespace cr3 {
inline constexpr Field<0> EIE;
inline constexpr Field<6> DMAR;
inline constexpr Field<7> DMAT;
inline constexpr Field<8> RTSE;
inline constexpr Field<9> CTSE;
inline constexpr Field<12> OVRDIS;
inline constexpr Field<23> TXFTIE;
inline constexpr Field<25, 3> RXFTCFG;
inline constexpr Field<28> RXFTIE;
inline constexpr Field<29, 3> TXFTCFG;
} // namespace cr3

namespace presc {
inline constexpr Field<0, 4> PRESCALER;
} // namespace presc

namespace rqr {
inline constexpr Field<0> ABRRQ;
inline constexpr Field<1> SBKRQ;
inline constexpr Field<3> RXFRQ;
inline constexpr Field<4> TXFRQ;
} // namespace rqr

namespace isr {
inline constexpr Field<0> PE;
inline constexpr Field<1> FE;
inline constexpr Field<2> NE;
inline constexpr Field<3> ORE;
inline constexpr Field<4> IDLE;
inline constexpr Field<5> RXFNE;
inline constexpr Field<6> TC;
inline constexpr Field<7> TXFNF;
inline constexpr Field<10> CTS;
inline constexpr Field<14> ABRE;
inline constexpr Field<15> ABRF;
inline constexpr Field<16> BUSY;
inline constexpr Field<21> TEACK;
inline constexpr Field<22> REACK;
inline constexpr Field<23> TXFE;
inline constexpr Field<24> RXFF;
inline constexpr Field<26> RXFT;
inline constexpr Field<27> TXFT;
} // namespace isr

namespace icr {
inline constexpr Field<0> PECF;
inline constexpr Field<1> FECF;
inline constexpr Field<2> NECF;
inline constexpr Field<3> ORECF;
inline constexpr Field<4> IDLECF;
inline constexpr Field<5> TXFECF;
inline constexpr Field<6> TCCF;
} // namespace icr

} // namespace usart

inline usart::Registers& USART(uint32_t base) {
    return *block<usart::Registers>(base);
}

} // namespace stm32u5
