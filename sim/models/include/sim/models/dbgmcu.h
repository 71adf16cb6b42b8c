// DBGMCU: the debug MCU block, with the part's identity code and the freeze registers.
#pragma once

#include "sim/models/chip_block.h"

namespace sim {

class Dbgmcu : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kIdcode = 0x30010481; // STM32U59x/5Ax, revision X

    Dbgmcu();
};

} // namespace sim
