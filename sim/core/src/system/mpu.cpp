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
// The range runs up to where DebugControl's begins; offsets in it without a case below read as
// zero and ignore writes.
constexpr uint32_t kEnd = scs_offset(stm32u5::dcb::Base);
constexpr uint32_t at(size_t offset) {
    return kFirst + uint32_t(offset);
}
constexpr uint32_t kRegions = 8;
// Eight regions in the field at bit 8 make the register read 0x800.
constexpr uint32_t kType = kRegions << 8; // DREGION

} // namespace

bool Mpu::holds(uint32_t offset) {
    return offset >= kFirst && offset < kEnd;
}

uint32_t Mpu::read_word(uint32_t offset) {
    switch (offset) {
    case at(offsetof(R, TYPE)):
        return kType;
    case at(offsetof(R, CTRL)):
        return ctrl_;
    case at(offsetof(R, RNR)):
        return rnr_;
    case at(offsetof(R, RBAR)):
        // rnr_ keeps eight bits as written, and the remainder keeps the index inside the array:
        // region number 9 reaches regions_[1] while RNR still reads back 9.
        return regions_[rnr_ % kRegions].rbar;
    case at(offsetof(R, RLAR)):
        return regions_[rnr_ % kRegions].rlar;
    case at(offsetof(R, MAIR)):
        return mair_[0];
    case at(offsetof(R, MAIR) + 4):
        return mair_[1];
    default:
        return 0;
    }
}

void Mpu::write_word(uint32_t offset, uint32_t value) {
    switch (offset) {
    case at(offsetof(R, CTRL)):
        ctrl_ = value & 7u;
        return;
    case at(offsetof(R, RNR)):
        rnr_ = value & 0xFFu;
        return;
    case at(offsetof(R, RBAR)):
        // The value goes to the region RNR selects at this moment, so RNR has to be written before
        // RBAR and RLAR.
        regions_[rnr_ % kRegions].rbar = value;
        return;
    case at(offsetof(R, RLAR)):
        regions_[rnr_ % kRegions].rlar = value;
        return;
    case at(offsetof(R, MAIR)):
        mair_[0] = value;
        return;
    case at(offsetof(R, MAIR) + 4):
        mair_[1] = value;
        return;
    default:
        return;
    }
}

} // namespace sim::system
