// Device time per task and per use (computation, bus, waiting), for the board's report.
//
// Every step of virtual time lands here, so adding one is a single sum: cycles are kept per
// stretch of constant core clock and turned into nanoseconds when the clock changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/clock.h"

namespace sim {

class DeviceTimeLedger {
  public:
    using Uses = std::array<uint64_t, 3>; // indexed by TimeUse

    // `cycles` at `core_hz` for the row's `use`.
    void add(size_t row, TimeUse use, Cycles cycles, uint32_t core_hz);
    // Nanoseconds per row and use so far; rows never added to are zero.
    std::vector<Uses> nanoseconds() const;

  private:
    void settle();

    std::vector<Uses> settled_ns_;
    std::vector<Uses> cycles_; // at hz_, not yet settled
    uint32_t hz_ = 0;
};

} // namespace sim
