/*
 * Turns a level interrupt line into pended exceptions. While the handler is active, check polls
 * every 16 cycles, so a level that is still high after the handler returns pends the exception
 * again.
 */
#include "sim/models/irq_line.h"

namespace sim {

namespace {
constexpr Cycles kRecheckCycles = 16;
}

void IrqLine::set(bool level) {
    level_ = level;
    check();
}

void IrqLine::check() {
    if (!level_) {
        return;
    }
    const uint32_t exception_number = exception::FirstIrq + irq_;
    if (!cpu_.is_active(exception_number)) {
        if (!cpu_.is_pending(exception_number)) {
            cpu_.set_pending(exception_number);
        }
        return;
    }
    // The handler runs: look again once it may have returned.
    if (!recheck_) {
        recheck_ = clock_.schedule(
            kRecheckCycles,
            [this] {
                // Zeroed first, so that check can schedule the next look.
                recheck_ = 0;
                check();
            },
            "interrupt level");
    }
}

} // namespace sim
