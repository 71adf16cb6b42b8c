// DWT: the cycle counter, counting core cycles of virtual time while DEMCR.TRCENA and
// CTRL.CYCCNTENA are set.
#include "stm32u5/dwt.h"

#include <cstddef>

#include "blocks.h"

namespace sim::system {

namespace {
using R = stm32u5::dwt::Registers;
constexpr uint32_t kCtrl = offsetof(R, CTRL);
constexpr uint32_t kCyccnt = offsetof(R, CYCCNT);
constexpr uint32_t kReadOnlyCtrl = 0xF0000000u; // NUMCOMP and the NO* bits
} // namespace

uint32_t Dwt::read(uint32_t offset, uint32_t) {
    switch (offset & ~3u) {
    case kCtrl:
        return cpu_.dwt_ctrl_;
    case kCyccnt:
        return cpu_.cycle_count();
    default:
        return 0;
    }
}

void Dwt::write(uint32_t offset, uint32_t value, uint32_t) {
    switch (offset & ~3u) {
    case kCtrl: {
        const uint32_t current = cpu_.cycle_count();
        cpu_.dwt_ctrl_ = (cpu_.dwt_ctrl_ & kReadOnlyCtrl) | (value & ~kReadOnlyCtrl);
        rebase(current);
        return;
    }
    case kCyccnt:
        rebase(value);
        return;
    default:
        return;
    }
}

void Dwt::rebase(uint32_t value) {
    cpu_.dwt_cyccnt_base_ = value;
    cpu_.dwt_cyccnt_since_ = cpu_.clock_.now();
}

} // namespace sim::system

namespace sim {

uint32_t Cpu::cycle_count() const {
    const bool counting =
        (demcr_ & stm32u5::dcb::demcr::TRCENA) && (dwt_ctrl_ & stm32u5::dwt::ctrl::CYCCNTENA);
    if (!counting) {
        return dwt_cyccnt_base_;
    }
    return uint32_t(dwt_cyccnt_base_ + (clock_.now() - dwt_cyccnt_since_));
}

} // namespace sim
