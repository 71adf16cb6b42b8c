// RNG: the true random number generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace rng {

struct Registers {
    Reg32 CR; // 0x00
    Reg32 SR;
    Reg32 DR; // 0x08
    uint32_t reserved0c;
    Reg32 HTCR; // 0x10
};

static_assert(offsetof(Registers, DR) == 0x08);
static_assert(offsetof(Registers, HTCR) == 0x10);

// Words to read and discard after a seed error, to empty the generator's pipeline.
inline constexpr uint32_t SeedErrorFlushWords = 12;

namespace cr {
inline constexpr Field<2> RNGEN;
inline constexpr Field<3> IE;
inline constexpr Field<5> CED;   // clock error detection disabled
inline constexpr Field<7> ARDIS; // auto-reset after a seed error disabled
inline constexpr Field<30> CONDRST;
inline constexpr Field<31> CONFIGLOCK;
} // namespace cr

namespace sr {
inline constexpr Field<0> DRDY;
inline constexpr Field<1> CECS; // clock error, current status
inline constexpr Field<2> SECS; // seed error, current status
inline constexpr Field<5> CEIS; // clock error interrupt status, write 0 to clear
inline constexpr Field<6> SEIS; // seed error interrupt status, write 0 to clear
} // namespace sr

} // namespace rng

inline rng::Registers& RNG() {
    return *block<rng::Registers>(address::RNG);
}

} // namespace stm32u5
