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
        return ctrl_;
    case kCyccnt:
        return cycle_count();
    default:
        return 0;
    }
}

void Dwt::write(uint32_t offset, uint32_t value, uint32_t) {
    switch (offset & ~3u) {
    case kCtrl: {
        // The count has to be taken before ctrl_ changes, because cycle_count() depends on the
        // enable bit. With a base of 100 and 50 cycles counted, a write that disables the counter
        // freezes it at 150, and a later enable goes on from there.
        const uint32_t current = cycle_count();
        ctrl_ = (ctrl_ & kReadOnlyCtrl) | (value & ~kReadOnlyCtrl);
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
    cyccnt_base_ = value;
    cyccnt_since_ = clock_.now();
}

uint32_t Dwt::cycle_count() const {
    const bool counting =
        (debug_.demcr() & stm32u5::dcb::demcr::TRCENA) && (ctrl_ & stm32u5::dwt::ctrl::CYCCNTENA);
    if (!counting) {
        return cyccnt_base_;
    }
    // The sum is cut to 32 bits, so the counter wraps: a base of 0xFFFFFFF0 reads 0x10 after 0x20
    // cycles.
    return uint32_t(cyccnt_base_ + (clock_.now() - cyccnt_since_));
}

} // namespace sim::system
