// I2C: the inter-integrated circuit bus interface, as a master.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace i2c {

struct Registers {
    Reg32 CR1; // 0x00
    Reg32 CR2;
    Reg32 OAR1; // 0x08
    Reg32 OAR2;
    Reg32 TIMINGR; // 0x10
    Reg32 TIMEOUTR;
    Reg32 ISR; // 0x18
    Reg32 ICR;
    Reg32 PECR; // 0x20
    Reg32 RXDR;
    Reg32 TXDR; // 0x28
    Reg32 AUTOCR;
};

static_assert(offsetof(Registers, TIMINGR) == 0x10);
static_assert(offsetof(Registers, ISR) == 0x18);
static_assert(offsetof(Registers, TXDR) == 0x28);

// Maximum bytes of one NBYTES transfer; longer ones continue with RELOAD.
inline constexpr uint32_t MaxChunk = 255;

namespace cr1 {
inline constexpr Field<0> PE;
inline constexpr Field<8, 4> DNF;
inline constexpr Field<12> ANFOFF;
inline constexpr Field<17> NOSTRETCH;
inline constexpr Field<19> GCEN;
} // namespace cr1

namespace cr2 {
inline constexpr Field<0, 10> SADD;
inline constexpr Field<10> RD_WRN;
inline constexpr Field<11> ADD10;
inline constexpr Field<12> HEAD10R;
inline constexpr Field<13> START;
inline constexpr Field<14> STOP;
inline constexpr Field<15> NACK;
inline constexpr Field<16, 8> NBYTES;
inline constexpr Field<24> RELOAD;
inline constexpr Field<25> AUTOEND;
} // namespace cr2

namespace oar1 {
inline constexpr Field<0, 10> OA1;
inline constexpr Field<10> OA1MODE;
inline constexpr Field<15> OA1EN;
} // namespace oar1

namespace oar2 {
inline constexpr Field<15> OA2EN;
} // namespace oar2

namespace timingr {
inline constexpr Field<0, 8> SCLL;
inline constexpr Field<8, 8> SCLH;
inline constexpr Field<16, 4> SDADEL;
inline constexpr Field<20, 4> SCLDEL;
inline constexpr Field<28, 4> PRESC;
} // namespace timingr

namespace isr {
inline constexpr Field<0> TXE;
inline constexpr Field<1> TXIS;
inline constexpr Field<2> RXNE;
inline constexpr Field<4> NACKF;
inline constexpr Field<5> STOPF;
inline constexpr Field<6> TC;
inline constexpr Field<7> TCR;
inline constexpr Field<8> BERR;
inline constexpr Field<9> ARLO;
inline constexpr Field<15> BUSY;
} // namespace isr

namespace icr {
inline constexpr Field<4> NACKCF;
inline constexpr Field<5> STOPCF;
inline constexpr Field<8> BERRCF;
inline constexpr Field<9> ARLOCF;
} // namespace icr

} // namespace i2c

inline i2c::Registers& I2C1() {
    return *block<i2c::Registers>(address::I2C1);
}

} // namespace stm32u5
