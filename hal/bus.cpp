#include "hal/bus.h"

#include <stddef.h>

#include <array>

#include "core/check.h"
#include "core/kernel.h"
#include "stm32u5/rcc.h"

using namespace stm32u5;

namespace {

// The RCC's enable/reset register pairs, by the offset of the reset register.
enum class Group : uint8_t { Ahb1, Ahb2Grp1, Ahb2Grp2, Ahb3, Apb1Grp1, Apb1Grp2, Apb2, Apb3 };

constexpr uint32_t kResetOffset[] = {
    offsetof(rcc::Registers, AHB1RSTR),  offsetof(rcc::Registers, AHB2RSTR1),
    offsetof(rcc::Registers, AHB2RSTR2), offsetof(rcc::Registers, AHB3RSTR),
    offsetof(rcc::Registers, APB1RSTR1), offsetof(rcc::Registers, APB1RSTR2),
    offsetof(rcc::Registers, APB2RSTR),  offsetof(rcc::Registers, APB3RSTR),
};

struct BusBit {
    Group group;
    uint32_t mask;
};

constexpr BusBit ahb(Group group, int bit) {
    return {group, 1u << bit};
}
constexpr BusBit apb(Group group, int bit) {
    return {group, 1u << bit};
}
// A whole AHB register, or a peripheral this part lacks: nothing to do.
constexpr BusBit none(Group group) {
    return {group, 0};
}
// A whole APB register.
constexpr BusBit all(Group group) {
    return {group, 0xFFFFFFFF};
}

using enum Group;

constexpr std::array<BusBit, MavoHalBusMAX> mavo_hal_bus = {{
    none(Ahb1),        ahb(Ahb1, 0),      ahb(Ahb1, 1),      ahb(Ahb1, 2),      ahb(Ahb1, 3),
    ahb(Ahb1, 8),      ahb(Ahb1, 12),     ahb(Ahb1, 16),     ahb(Ahb1, 17),     ahb(Ahb1, 18),
    ahb(Ahb1, 24),     ahb(Ahb1, 28),     ahb(Ahb1, 30),     ahb(Ahb1, 31),

    none(Ahb2Grp1),    ahb(Ahb2Grp1, 0),  ahb(Ahb2Grp1, 1),  ahb(Ahb2Grp1, 2),  ahb(Ahb2Grp1, 3),
    ahb(Ahb2Grp1, 4),  ahb(Ahb2Grp1, 5),  ahb(Ahb2Grp1, 6),  ahb(Ahb2Grp1, 7),  ahb(Ahb2Grp1, 8),
    ahb(Ahb2Grp1, 9),  ahb(Ahb2Grp1, 10), ahb(Ahb2Grp1, 12), ahb(Ahb2Grp1, 14), ahb(Ahb2Grp1, 15),
    ahb(Ahb2Grp1, 16), ahb(Ahb2Grp1, 17), ahb(Ahb2Grp1, 18), none(Ahb2Grp1),    ahb(Ahb2Grp1, 21),
    none(Ahb2Grp1),    ahb(Ahb2Grp1, 27), ahb(Ahb2Grp1, 28), ahb(Ahb2Grp1, 30), ahb(Ahb2Grp1, 31),

    none(Ahb2Grp2),    ahb(Ahb2Grp2, 0),  ahb(Ahb2Grp2, 4),  ahb(Ahb2Grp2, 8),  ahb(Ahb2Grp2, 12),
    ahb(Ahb2Grp2, 31),

    none(Ahb3),        ahb(Ahb3, 0),      ahb(Ahb3, 2),      ahb(Ahb3, 5),      ahb(Ahb3, 6),
    ahb(Ahb3, 9),      ahb(Ahb3, 10),     ahb(Ahb3, 12),     ahb(Ahb3, 31),

    all(Apb1Grp1),     apb(Apb1Grp1, 0),  apb(Apb1Grp1, 1),  apb(Apb1Grp1, 2),  apb(Apb1Grp1, 3),
    apb(Apb1Grp1, 4),  apb(Apb1Grp1, 5),  apb(Apb1Grp1, 11), apb(Apb1Grp1, 14), apb(Apb1Grp1, 17),
    apb(Apb1Grp1, 18), apb(Apb1Grp1, 19), apb(Apb1Grp1, 20), apb(Apb1Grp1, 21), apb(Apb1Grp1, 22),
    apb(Apb1Grp1, 24), apb(Apb1Grp1, 25),

    all(Apb1Grp2),     apb(Apb1Grp2, 1),  apb(Apb1Grp2, 5),  apb(Apb1Grp2, 6),  apb(Apb1Grp2, 7),
    apb(Apb1Grp2, 9),  apb(Apb1Grp2, 23),

    all(Apb2),         apb(Apb2, 11),     apb(Apb2, 12),     apb(Apb2, 13),     apb(Apb2, 14),
    apb(Apb2, 16),     apb(Apb2, 17),     apb(Apb2, 18),     apb(Apb2, 21),     apb(Apb2, 22),

    all(Apb3),         apb(Apb3, 1),      apb(Apb3, 5),      apb(Apb3, 6),      apb(Apb3, 7),
    apb(Apb3, 11),     apb(Apb3, 12),     apb(Apb3, 13),     apb(Apb3, 14),     apb(Apb3, 15),
    apb(Apb3, 20),     apb(Apb3, 21),
}};

static_assert(MavoHalBusMAX == 100);
static_assert(MavoHalBusRTCAPB == 99);
static_assert(mavo_hal_bus[MavoHalBusGPIOJ].mask == 1u << 9);
static_assert(mavo_hal_bus[MavoHalBusSDMMC1].mask == 1u << 27);
static_assert(mavo_hal_bus[MavoHalBusUSART1].group == Apb2 &&
              mavo_hal_bus[MavoHalBusUSART1].mask == 1u << 14);
static_assert(mavo_hal_bus[MavoHalBusI2C1].group == Apb1Grp1 &&
              mavo_hal_bus[MavoHalBusI2C1].mask == 1u << 21);
static_assert(mavo_hal_bus[MavoHalBusLPUART1].group == Apb3 &&
              mavo_hal_bus[MavoHalBusLPUART1].mask == 1u << 6);
static_assert(mavo_hal_bus[MavoHalBusPKA].mask == 0 && mavo_hal_bus[MavoHalBusOTFDEC1].mask == 0);

Reg32& reset_register(Group group) {
    return *block<Reg32>(address::RCC + kResetOffset[uint32_t(group)]);
}
Reg32& enable_register(Group group) {
    return *block<Reg32>(address::RCC + kResetOffset[uint32_t(group)] + rcc::EnableAfterReset);
}
bool is_apb(Group group) {
    return group >= Apb1Grp1;
}

// The bus bit of `bus`, or null for one without a bit.
const BusBit* lookup(MavoHalBus bus) {
    mavo_check(uint32_t(bus) < MavoHalBusMAX);
    const BusBit& entry = mavo_hal_bus[bus];
    return entry.mask ? &entry : nullptr;
}

bool enabled_out_of_reset(const BusBit& b) {
    return enable_register(b.group).is_set(b.mask) && (reset_register(b.group) & b.mask) == 0;
}

} // namespace

extern "C" {

void mavo_hal_bus_init_early(void) {
    mavo::CriticalSection critical;
    for (Group group : {Apb1Grp1, Apb1Grp2, Apb2, Apb3}) {
        reset_register(group) = 0xFFFFFFFF;
        enable_register(group) = 0;
    }
}

void mavo_hal_bus_deinit_early(void) {}

void mavo_hal_bus_enable(MavoHalBus bus) {
    const BusBit* b = lookup(bus);
    if (!b) {
        return;
    }
    mavo::CriticalSection critical;
    if (is_apb(b->group)) {
        mavo_check((enable_register(b->group) & b->mask) == 0);
        mavo_check(reset_register(b->group).is_set(b->mask));
    }
    enable_register(b->group) |= b->mask;
    (void)enable_register(b->group).read(); // the clock is running once this reads back
    reset_register(b->group) &= ~b->mask;
}

void mavo_hal_bus_reset(MavoHalBus bus) {
    const BusBit* b = lookup(bus);
    if (!b) {
        return;
    }
    mavo::CriticalSection critical;
    if (is_apb(b->group)) {
        mavo_check(enabled_out_of_reset(*b));
    }
    reset_register(b->group) |= b->mask;
    reset_register(b->group) &= ~b->mask;
}

void mavo_hal_bus_disable(MavoHalBus bus) {
    const BusBit* b = lookup(bus);
    if (!b) {
        return;
    }
    mavo::CriticalSection critical;
    if (is_apb(b->group)) {
        mavo_check(enabled_out_of_reset(*b));
    }
    reset_register(b->group) |= b->mask;
    enable_register(b->group) &= ~b->mask;
}
}
