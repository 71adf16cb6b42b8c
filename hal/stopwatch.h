// The HAL's timer for its bounded waits: elapsed microseconds of the core's cycle counter.
// Works with interrupts masked (no tick needed) and across the counter's wrap, so a wait may
// last longer than the counter's span (2^32 cycles, 26.8 s at 160 MHz) as long as it reads
// the counter at least once in every span. The toolbox's precise timers serve the code above
// the HAL; the drivers keep this one so that hal/ needs nothing from the libraries on top.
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

// A bounded wait's limit: expired once `limit_us` have passed since it was made.
class Timeout {
  public:
    explicit Timeout(uint64_t limit_us) : limit_us_(limit_us) {}
    bool expired() { return stopwatch_.expired(limit_us_); }

  private:
    Stopwatch stopwatch_;
    uint64_t limit_us_;
};

// Polls `done` until it holds or `limit_us` have passed; true when it held in time.
template <typename Done>
bool wait_until(Done done, uint64_t limit_us) {
    Timeout timeout(limit_us);
    while (!done()) {
        if (timeout.expired()) {
            return false;
        }
    }
    return true;
}

} // namespace mavo::hal
