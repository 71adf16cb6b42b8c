// EXTI: edge detection on the GPIO lines 0..15 with the port routing of EXTICR, pending
// flags, masks, and the interrupt lines EXTI0..EXTI15 of the core.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/models/chip_block.h"

namespace sim {

class Exti : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;

    // `raise_irq(irq)` makes an interrupt line of the core pending.
    explicit Exti(std::function<void(uint32_t irq)> raise_irq);

    // An edge at pin `pin` of port `port` (0 = A): counts only when EXTICR routes that line
    // to that port.
    void pin_edge(uint32_t port, uint32_t pin, bool rising);
    uint32_t port_of_line(uint32_t line) const;

    uint64_t interrupts_raised() const { return raised_; }

  private:
    void raise(uint32_t lines);

    std::function<void(uint32_t)> raise_irq_;
    uint64_t raised_ = 0;
};

} // namespace sim
