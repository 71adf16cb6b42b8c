// Register fields: a position and a width, as the reference manual gives them.
//
// A field converts to its mask, so a one-bit field reads as its bit:
//     RCC().CR |= rcc::cr::HSEON;
// and a wider field places and extracts values:
//     RCC().CFGR1.modify(rcc::cfgr1::SW, rcc::cfgr1::SW.of(3));
//     rcc::cfgr1::SWS.in(RCC().CFGR1)
#pragma once

#include <cstdint>

namespace stm32u5 {

template <unsigned Pos, unsigned Width = 1>
struct Field {
    static_assert(Width >= 1 && Pos + Width <= 32);
    static constexpr unsigned pos = Pos;
    static constexpr unsigned width = Width;
    static constexpr uint32_t mask = uint32_t((uint64_t(1) << Width) - 1) << Pos;

    constexpr operator uint32_t() const { return mask; }
    // `value` placed in the field (bits beyond the width are dropped).
    static constexpr uint32_t of(uint32_t value) { return (value << Pos) & mask; }
    // The field's value in the register value `reg`.
    static constexpr uint32_t in(uint32_t reg) { return (reg & mask) >> Pos; }
};

} // namespace stm32u5
