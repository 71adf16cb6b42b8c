#include "hal/bus.h"

#include <stddef.h>

#include <array>

#include "core/check.h"
#include "core/kernel.h"
#include "stm32u5/rcc.h"

using namespace stm32u5;

namespace {

// A peripheral's bit in an RCC enable register (its reset register sits EnableAfterReset
// before it, with the bit at the same position). A mask of 0: nothing to do.
struct BusBit {
    uint32_t enable_offset;
    uint32_t mask;
};

constexpr uint32_t kApbFirst = offsetof(rcc::Registers, APB1ENR1);

// The bus clocks the chip has and this HAL gives no id (nothing uses them).
constexpr int MavoHalBusSAES = -1;
constexpr int MavoHalBusOTFDEC2 = -1;

constexpr std::array<BusBit, MavoHalBusMAX> make_bus_table() {
    std::array<BusBit, MavoHalBusMAX> table{};
    // The ids of whole registers: an AHB register is left alone, an APB one is taken whole.
    struct Group {
        MavoHalBus id;
        uint32_t enable_offset;
    };
    for (const Group& group : {
             Group{MavoHalBusAHB1_GRP1, offsetof(rcc::Registers, AHB1ENR)},
             Group{MavoHalBusAHB2_GRP1, offsetof(rcc::Registers, AHB2ENR1)},
             Group{MavoHalBusAHB2_GRP2, offsetof(rcc::Registers, AHB2ENR2)},
             Group{MavoHalBusAHB3_GRP1, offsetof(rcc::Registers, AHB3ENR)},
             Group{MavoHalBusAPB1_GRP1, offsetof(rcc::Registers, APB1ENR1)},
             Group{MavoHalBusAPB1_GRP2, offsetof(rcc::Registers, APB1ENR2)},
             Group{MavoHalBusAPB2_GRP1, offsetof(rcc::Registers, APB2ENR)},
             Group{MavoHalBusAPB3_GRP1, offsetof(rcc::Registers, APB3ENR)},
         }) {
        table[group.id] = {group.enable_offset, group.enable_offset >= kApbFirst ? 0xFFFFFFFF : 0};
    }
    auto set = [&table](int id, uint32_t enable_offset, uint32_t bit) {
        if (id >= 0) {
            table[size_t(id)] = {enable_offset, 1u << bit};
        }
    };
#define STM32U5_BUS_CLOCK(name, enable_register, bit, kind)                                        \
    set(MavoHalBus##name, offsetof(rcc::Registers, enable_register), bit);
#include "stm32u5/chip.def"
    return table;
}

constexpr std::array<BusBit, MavoHalBusMAX> mavo_hal_bus = make_bus_table();

static_assert(mavo_hal_bus[MavoHalBusPKA].mask == 0 && mavo_hal_bus[MavoHalBusOTFDEC1].mask == 0);

Reg32& enable_register(const BusBit& b) {
    return *block<Reg32>(address::RCC + b.enable_offset);
}
Reg32& reset_register(const BusBit& b) {
    return *block<Reg32>(address::RCC + b.enable_offset - rcc::EnableAfterReset);
}
bool is_apb(const BusBit& b) {
    return b.enable_offset >= kApbFirst;
}

// The bus bit of `bus`, or null for one without a bit.
const BusBit* lookup(MavoHalBus bus) {
    mavo_check(uint32_t(bus) < MavoHalBusMAX);
    const BusBit& entry = mavo_hal_bus[bus];
    return entry.mask ? &entry : nullptr;
}

bool enabled_out_of_reset(const BusBit& b) {
    return enable_register(b).is_set(b.mask) && (reset_register(b) & b.mask) == 0;
}

} // namespace

extern "C" {

void mavo_hal_bus_init_early(void) {
    mavo::CriticalSection critical;
    for (MavoHalBus group :
         {MavoHalBusAPB1_GRP1, MavoHalBusAPB1_GRP2, MavoHalBusAPB2_GRP1, MavoHalBusAPB3_GRP1}) {
        reset_register(mavo_hal_bus[group]) = 0xFFFFFFFF;
        enable_register(mavo_hal_bus[group]) = 0;
    }
}

void mavo_hal_bus_deinit_early(void) {}

void mavo_hal_bus_enable(MavoHalBus bus) {
    const BusBit* b = lookup(bus);
    if (!b) {
        return;
    }
    mavo::CriticalSection critical;
    if (is_apb(*b)) {
        mavo_check((enable_register(*b) & b->mask) == 0);
        mavo_check(reset_register(*b).is_set(b->mask));
    }
    enable_register(*b) |= b->mask;
    (void)enable_register(*b).read(); // the clock is running once this reads back
    reset_register(*b) &= ~b->mask;
}

void mavo_hal_bus_reset(MavoHalBus bus) {
    const BusBit* b = lookup(bus);
    if (!b) {
        return;
    }
    mavo::CriticalSection critical;
    if (is_apb(*b)) {
        mavo_check(enabled_out_of_reset(*b));
    }
    reset_register(*b) |= b->mask;
    reset_register(*b) &= ~b->mask;
}

void mavo_hal_bus_disable(MavoHalBus bus) {
    const BusBit* b = lookup(bus);
    if (!b) {
        return;
    }
    mavo::CriticalSection critical;
    if (is_apb(*b)) {
        mavo_check(enabled_out_of_reset(*b));
    }
    reset_register(*b) |= b->mask;
    enable_register(*b) &= ~b->mask;
}
}
