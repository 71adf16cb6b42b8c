// EXTI: edge detection on the GPIO lines 0..15 with the port routing of EXTICR, pending
// flags, masks, and the interrupt lines EXTI0..EXTI15 of the core, each held asserted while
// its line is pending and unmasked (a handler that does not clear the flag runs again).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/models/chip_block.h"

namespace sim {

class Exti : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;

    // `set_line(irq, asserted)` drives an interrupt input of the core: a line is asserted
    // while its pending flag (rising or falling) is set and it is unmasked.
    explicit Exti(std::function<void(uint32_t irq, bool asserted)> set_line);

    // An edge at pin `pin` of port `port` (0 = A): counts only when EXTICR routes that line
    // to that port.
    void pin_edge(uint32_t port, uint32_t pin, bool rising);
    uint32_t port_of_line(uint32_t line) const;

    // How often a line became asserted.
    uint64_t interrupts_raised() const { return raised_; }

  private:
    void update_lines();

    std::function<void(uint32_t, bool)> set_line_;
    uint32_t asserted_ = 0;
    uint64_t raised_ = 0;
};

} // namespace sim
