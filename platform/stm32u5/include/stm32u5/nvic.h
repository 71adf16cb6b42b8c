// NVIC: the nested vectored interrupt controller of the Cortex-M33, and SysTick.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/field.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5 {

namespace nvic {

inline constexpr uint32_t Base = address::SCS + 0x100;
inline constexpr uint32_t IctrAddress = address::SCS + 0x004; // lines / 32 - 1, rounded up
inline constexpr uint32_t StirAddress = address::SCS + 0xF00; // software trigger: the line
inline constexpr uint32_t PriorityEnd = address::SCS + 0x500; // after the priority bytes
inline constexpr uint32_t PriorityBits = 4; // implemented bits of each priority byte
inline constexpr uint32_t RegisterCount = 16;

struct Registers {
    Reg32 ISER[RegisterCount]; // 0x000: set enable
    uint32_t reserved040[16];
    Reg32 ICER[RegisterCount]; // 0x080: clear enable
    uint32_t reserved0c0[16];
    Reg32 ISPR[RegisterCount]; // 0x100: set pending
    uint32_t reserved140[16];
    Reg32 ICPR[RegisterCount]; // 0x180: clear pending
    uint32_t reserved1c0[16];
    Reg32 IABR[RegisterCount]; // 0x200: active
};

static_assert(offsetof(Registers, ICER) == 0x080);
static_assert(offsetof(Registers, ICPR) == 0x180);

// Address of the priority byte of interrupt `irq`.
constexpr uint32_t priority_address(uint32_t irq) {
    return address::SCS + 0x400 + irq;
}

// The priority byte for a pre-emption priority and a sub-priority under the priority grouping
// `group` (AIRCR.PRIGROUP): the implemented bits are split between the two.
constexpr uint8_t encode_priority(uint32_t group, uint32_t preempt, uint32_t sub) {
    const uint32_t g = group & 7u;
    const uint32_t preempt_bits = (7u - g) > PriorityBits ? PriorityBits : 7u - g;
    const uint32_t sub_bits = (g + PriorityBits) < 7u ? 0u : g + PriorityBits - 7u;
    const uint32_t value =
        ((preempt & ((1u << preempt_bits) - 1u)) << sub_bits) | (sub & ((1u << sub_bits) - 1u));
    return uint8_t(value << (8u - PriorityBits));
}

} // namespace nvic

inline nvic::Registers& NVIC() {
    return *block<nvic::Registers>(nvic::Base);
}

namespace nvic {
inline void enable(uint32_t irq) {
    NVIC().ISER[irq / 32] = 1u << (irq % 32);
}
inline void disable(uint32_t irq) {
    NVIC().ICER[irq / 32] = 1u << (irq % 32);
}
inline void clear_pending(uint32_t irq) {
    NVIC().ICPR[irq / 32] = 1u << (irq % 32);
}
inline void set_pending(uint32_t irq) {
    NVIC().ISPR[irq / 32] = 1u << (irq % 32);
}
inline bool is_enabled(uint32_t irq) {
    return (NVIC().ISER[irq / 32] >> (irq % 32)) & 1u;
}
inline void set_priority(uint32_t irq, uint8_t priority) {
    bus_write(priority_address(irq), priority, 1);
}
inline uint8_t get_priority(uint32_t irq) {
    return uint8_t(bus_read(priority_address(irq), 1));
}
} // namespace nvic

namespace systick {

inline constexpr uint32_t Base = address::SCS + 0x010;

struct Registers {
    Reg32 CTRL;
    Reg32 LOAD;
    Reg32 VAL;
    Reg32 CALIB;
};

namespace ctrl {
inline constexpr Field<0> ENABLE;
inline constexpr Field<1> TICKINT;
inline constexpr Field<2> CLKSOURCE; // 1: processor clock
inline constexpr Field<16> COUNTFLAG;
} // namespace ctrl

} // namespace systick

inline systick::Registers& SysTick() {
    return *block<systick::Registers>(systick::Base);
}

} // namespace stm32u5
