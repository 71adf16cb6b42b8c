// A peripheral's interrupt request as a level: while it is high the interrupt is pending, and
// it is pending again when the handler returns with the level still high, as the NVIC treats
// a level-sensitive line.
#pragma once

#include <cstdint>

#include "sim/clock.h"
#include "sim/cpu.h"

namespace sim {

class IrqLine {
  public:
    IrqLine(Clock& clock, Cpu& cpu, uint32_t irq) : clock_(clock), cpu_(cpu), irq_(irq) {}
    ~IrqLine() {
        if (recheck_) {
            clock_.cancel(recheck_);
        }
    }
    IrqLine(const IrqLine&) = delete;
    IrqLine& operator=(const IrqLine&) = delete;

    void set(bool level);
    bool level() const { return level_; }
    uint32_t irq() const { return irq_; }

  private:
    void check();

    Clock& clock_;
    Cpu& cpu_;
    uint32_t irq_;
    bool level_ = false;
    Clock::EventId recheck_ = 0;
};

} // namespace sim
