// SYSCFG: the configuration registers this system touches (FPU interrupt masks and the rest),
// kept as the device keeps them.
#pragma once

#include "sim/models/chip_block.h"

namespace sim {

class Syscfg : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    Syscfg();
};

} // namespace sim
