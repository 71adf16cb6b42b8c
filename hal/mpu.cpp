#include "hal/mpu.h"

#include "core/check.h"
#include "core/log.h"
#include "stm32u5/core.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/mpu.h"

using namespace stm32u5;

namespace {

constexpr const char* kTag = "MPU";

// Memory attributes: 0 device memory, 1 the same, 2 normal memory, not cacheable.
enum Attribute : uint32_t { AttributeDevice = 0, AttributeNormalNonCacheable = 2 };
constexpr uint32_t kMair0 = 0x00u | 0x00u << 8 | 0x44u << 16;

constexpr uint32_t kNullGuardSize = address::NullGuardSize;
constexpr uint32_t kStackGuardSize = mpu::Granule;

struct Region {
    uint32_t base;
    uint32_t size;
    uint32_t access; // RBAR.AP
    Attribute attribute;
};

// Each change runs with the MPU off and turns it back on with the default map for
// privileged code.
void set_region(MavoHalMpuRegion index, const Region& r) {
    mavo_assert(r.size != 0 && r.base % mpu::Granule == 0 && r.size % mpu::Granule == 0);
    core::dsb();
    MPU().CTRL = 0;
    MPU().RNR = index;
    MPU().RBAR = (r.base & mpu::rbar::BaseMask) | mpu::rbar::AP.of(r.access) | mpu::rbar::XN;
    MPU().RLAR = ((r.base + r.size - mpu::Granule) & mpu::rlar::LimitMask) |
                 mpu::rlar::AttrIndx.of(r.attribute) | mpu::rlar::EN;
    MPU().CTRL = mpu::ctrl::ENABLE | mpu::ctrl::PRIVDEFENA;
    core::dsb();
    core::isb();
}

} // namespace

extern "C" {

void mavo_hal_mpu_init_early(void) {
    MPU().MAIR[0] = kMair0;
    set_region(MavoHalMpuRegionNull,
               {0, kNullGuardSize, mpu::rbar::ApReadOnlyPrivileged, AttributeDevice});
    set_region(MavoHalMpuRegionBkpSram, {address::BackupSram, address::BackupSramSize,
                                         mpu::rbar::ApReadWriteAny, AttributeNormalNonCacheable});
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Initialization successful");
}

void mavo_hal_mpu_set_stack_protection(uint32_t* stack_bottom) {
    const uint32_t bottom = uint32_t(reinterpret_cast<uintptr_t>(stack_bottom));
    const uint32_t base = (bottom + mpu::Granule - 1) & ~(mpu::Granule - 1);
    set_region(MavoHalMpuRegionStack,
               {base, kStackGuardSize, mpu::rbar::ApReadOnlyAny, AttributeNormalNonCacheable});
}
}
