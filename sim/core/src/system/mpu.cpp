// MPU: eight regions and the memory attributes, recorded as programmed (not enforced: the
// board's memory faults come from the host's page protection).
#include "stm32u5/mpu.h"

#include <cstddef>

#include "blocks.h"
#include "stm32u5/dwt.h"

namespace sim::system {

namespace {

namespace mpu = stm32u5::mpu;
using R = mpu::Registers;

constexpr uint32_t kFirst = scs_offset(mpu::Base);
constexpr uint32_t kEnd = scs_offset(stm32u5::dcb::Base);
constexpr uint32_t at(size_t offset) {
    return kFirst + uint32_t(offset);
}
constexpr uint32_t kRegions = 8;
constexpr uint32_t kType = kRegions << 8; // DREGION

} // namespace

bool Mpu::holds(uint32_t offset) {
    return offset >= kFirst && offset < kEnd;
}

uint32_t Mpu::read_word(uint32_t offset) {
    Cpu& c = cpu_;
    switch (offset) {
    case at(offsetof(R, TYPE)):
        return kType;
    case at(offsetof(R, CTRL)):
        return c.mpu_ctrl_;
    case at(offsetof(R, RNR)):
        return c.mpu_rnr_;
    case at(offsetof(R, RBAR)):
        return c.mpu_regions_[c.mpu_rnr_ % kRegions].rbar;
    case at(offsetof(R, RLAR)):
        return c.mpu_regions_[c.mpu_rnr_ % kRegions].rlar;
    case at(offsetof(R, MAIR)):
        return c.mpu_mair_[0];
    case at(offsetof(R, MAIR) + 4):
        return c.mpu_mair_[1];
    default:
        return 0;
    }
}

void Mpu::write_word(uint32_t offset, uint32_t value) {
    Cpu& c = cpu_;
    switch (offset) {
    case at(offsetof(R, CTRL)):
        c.mpu_ctrl_ = value & 7u;
        return;
    case at(offsetof(R, RNR)):
        c.mpu_rnr_ = value & 0xFFu;
        return;
    case at(offsetof(R, RBAR)):
        c.mpu_regions_[c.mpu_rnr_ % kRegions].rbar = value;
        return;
    case at(offsetof(R, RLAR)):
        c.mpu_regions_[c.mpu_rnr_ % kRegions].rlar = value;
        return;
    case at(offsetof(R, MAIR)):
        c.mpu_mair_[0] = value;
        return;
    case at(offsetof(R, MAIR) + 4):
        c.mpu_mair_[1] = value;
        return;
    default:
        return;
    }
}

} // namespace sim::system
