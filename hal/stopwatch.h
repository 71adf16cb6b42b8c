// Elapsed microseconds from the core's cycle counter, for the bounded waits of the drivers.
// Works with interrupts masked (no tick needed) and across the counter's wrap, as long as it
// is read at least once every 2^32 cycles.
#pragma once

#include <stdint.h>

#include "hal/cpu.h"

namespace mavo::hal {

class Stopwatch {
  public:
    Stopwatch() : last_(mavo_hal_cpu_get_cycle_count()) {}

    uint64_t elapsed_us() {
        const uint32_t now = mavo_hal_cpu_get_cycle_count();
        cycles_ += now - last_;
        last_ = now;
        const uint32_t per_us = mavo_hal_cpu_get_cycles_per_us();
        return per_us ? cycles_ / per_us : 0;
    }
    bool expired(uint64_t limit_us) { return elapsed_us() >= limit_us; }

  private:
    uint32_t last_;
    uint64_t cycles_ = 0;
};

} // namespace mavo::hal
