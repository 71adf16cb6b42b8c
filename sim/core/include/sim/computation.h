// Computation charged as device time.
//
// Image code is built with the compiler's basic-block callbacks: every basic block it enters
// counts one on a meter the board shares with the image (see the board table). The board turns
// the count into core cycles at a fixed cost per block, calibrated against the Cortex-M33, and
// spends them as the core would: events that fall due inside a computation run at their time
// and a pending interrupt preempts the computing code there. The image calls back only when
// its count reaches the next event, so a computation costs the host one increment and one
// compare per block. Board, model and host-port code is built without the callbacks.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/clock.h"
#include "stm32u5/board_api.h"

namespace sim {

class Cpu;

class Computation {
  public:
    // Core cycles per counted block, in thousandths: the geometric mean over the calibration
    // kernels of their Cortex-M33 cycles per block (tests/sim/calibration/calibrate.py, which
    // CI runs to check this figure). A single kernel may take from 0.6 to 2.2 times this.
    static constexpr uint64_t kDefaultMillicyclesPerBlock = 4940;

    Computation(Clock& clock, Cpu& cpu);

    // The meter the image counts on.
    MorvikComputeMeter& meter() { return meter_; }

    // Off: counted blocks cost no time (the meter still counts).
    void set_enabled(bool enabled);
    bool enabled() const { return enabled_; }

    // Spends the blocks counted since the last charge, then arms the meter for the next
    // event. Called on every entry from the image (before the bus access, the mask change,
    // the wait) and when the meter reaches the next event.
    void charge();
    // Sets the count at which the image must call back: where the next event falls due.
    void arm();

    uint64_t blocks() const { return meter_.blocks; }

  private:
    Clock& clock_;
    Cpu& cpu_;
    MorvikComputeMeter meter_{0, ~uint64_t(0)};
    uint64_t charged_blocks_ = 0;
    const uint64_t millicycles_per_block_ = kDefaultMillicyclesPerBlock;
    uint64_t millicycles_left_ = 0; // the fraction of a cycle not yet spent
    bool enabled_ = true;
    // What the meter was last armed for.
    std::optional<Cycles> armed_for_next_;
    Cycles armed_at_ = 0;
    uint64_t armed_blocks_ = ~uint64_t(0);
};

} // namespace sim
