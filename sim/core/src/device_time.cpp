/*
 * Adds up cycles by row and use, and converts them to nanoseconds at the clock rate they were
 * spent at.
 */
#include "sim/device_time.h"

namespace sim {

namespace {
uint64_t to_ns(Cycles cycles, uint32_t hz) {
    // Whole seconds are split off so that the product stays within 64 bits.
    return cycles / hz * 1'000'000'000ull + cycles % hz * 1'000'000'000ull / hz;
}
} // namespace

void DeviceTimeLedger::add(size_t row, TimeUse use, Cycles cycles, uint32_t core_hz) {
    if (core_hz != hz_) {
        // Cycles gathered so far belong to the old rate and must be converted before it changes.
        settle();
        hz_ = core_hz;
    }
    if (row >= cycles_.size()) {
        cycles_.resize(row + 1);
    }
    cycles_[row][size_t(use)] += cycles;
}

void DeviceTimeLedger::settle() {
    if (settled_ns_.size() < cycles_.size()) {
        settled_ns_.resize(cycles_.size());
    }
    for (size_t row = 0; row < cycles_.size(); ++row) {
        for (size_t use = 0; use < cycles_[row].size(); ++use) {
            settled_ns_[row][use] += hz_ != 0 ? to_ns(cycles_[row][use], hz_) : 0;
            cycles_[row][use] = 0;
        }
    }
}

std::vector<DeviceTimeLedger::Uses> DeviceTimeLedger::nanoseconds() const {
    // Settling a copy spares the ledger the rounding of each conversion.
    DeviceTimeLedger copy = *this;
    copy.settle();
    return copy.settled_ns_;
}

} // namespace sim
