// The rows of chip.def as tables: the chip's bus clocks, interrupt lines, register blocks and
// kernel clock selections, for code that looks them up (the HAL's bus table, the board's
// wiring, the models).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "stm32u5/irq.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/rcc.h"

namespace stm32u5::chip {

// How the RCC gates a bus clock.
enum class Clocking : uint8_t {
    Enable,      // an enable bit, no reset bit
    EnableReset, // an enable bit and a reset bit at the same position of the reset register
    OnAtReset,   // an enable bit that is set out of reset, no reset bit
};

struct BusClock {
    std::string_view name;
    uint32_t enable_offset; // of the RCC enable register
    uint32_t bit;
    Clocking clocking;

    constexpr uint32_t mask() const { return 1u << bit; }
    constexpr uint32_t reset_offset() const { return enable_offset - rcc::EnableAfterReset; }
    constexpr bool resettable() const { return clocking == Clocking::EnableReset; }
};

struct Interrupt {
    uint32_t line;
    std::string_view name;
    std::string_view owner; // the register block that raises it
};

struct Peripheral {
    std::string_view name;
    std::string_view kind; // the model that simulates it
    uint32_t base;
    uint32_t size;
    std::string_view clock; // a bus clock's name, or "NONE"
};

struct KernelClock {
    std::string_view name; // of the register block it clocks
    uint32_t ccipr_offset; // of the RCC register holding the selection
    uint32_t mask;         // the selection field
};

inline constexpr BusClock kBusClocks[] = {
#define STM32U5_BUS_CLOCK(name, enable_register, bit, kind)                                        \
    {#name, offsetof(rcc::Registers, enable_register), bit, Clocking::kind},
#include "stm32u5/chip.def"
};

inline constexpr Interrupt kInterrupts[] = {
#define STM32U5_INTERRUPT(line, name, owner) {line, #name, #owner},
#include "stm32u5/chip.def"
};

inline constexpr Peripheral kPeripherals[] = {
#define STM32U5_PERIPHERAL(name, kind, base, size, clock) {#name, #kind, base, size, #clock},
#include "stm32u5/chip.def"
};

inline constexpr KernelClock kKernelClocks[] = {
#define STM32U5_KERNEL_CLOCK(name, ccipr_register, field)                                          \
    {#name, offsetof(rcc::Registers, ccipr_register), rcc::field.mask},
#include "stm32u5/chip.def"
};

// The index of the row named `name` in `rows`, or -1.
template <typename Row, size_t N>
constexpr int index_of(const Row (&rows)[N], std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
        if (rows[i].name == name) {
            return int(i);
        }
    }
    return -1;
}

constexpr const BusClock* bus_clock(std::string_view name) {
    const int i = index_of(kBusClocks, name);
    return i < 0 ? nullptr : &kBusClocks[i];
}

constexpr const Peripheral* peripheral(std::string_view name) {
    const int i = index_of(kPeripherals, name);
    return i < 0 ? nullptr : &kPeripherals[i];
}

// The bus clock of a block, or null for one that is always clocked.
constexpr const BusClock* clock_of(const Peripheral& p) {
    return bus_clock(p.clock);
}

// The kernel clock selection of a block (a compile-time error for one without it).
consteval KernelClock kernel_clock_of(std::string_view name) {
    return kKernelClocks[index_of(kKernelClocks, name)];
}

// The `index`-th interrupt line raised by block `owner` (in line order), if it has one.
constexpr std::optional<uint32_t> line_of(std::string_view owner, uint32_t index = 0) {
    for (const Interrupt& i : kInterrupts) {
        if (i.owner == owner && index-- == 0) {
            return i.line;
        }
    }
    return std::nullopt;
}

// Every row names what it refers to.
constexpr bool rows_are_consistent() {
    for (const Peripheral& p : kPeripherals) {
        if (p.clock != "NONE" && index_of(kBusClocks, p.clock) < 0) {
            return false;
        }
    }
    for (const KernelClock& k : kKernelClocks) {
        if (index_of(kPeripherals, k.name) < 0) {
            return false;
        }
    }
    for (size_t i = 0; i < std::size(kInterrupts); ++i) {
        if (kInterrupts[i].line != i) {
            return false; // lines are listed in order, without gaps
        }
    }
    return true;
}
static_assert(rows_are_consistent());

} // namespace stm32u5::chip
