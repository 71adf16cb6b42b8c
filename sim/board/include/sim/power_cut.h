// A power cut at a chosen point of one boot: the N-th flash erase or program, the N-th block
// written to the card, or a device time. The boot ends as a power loss ends it: what SRAM held
// is lost, the backup domain (on its battery), flash and the card keep what was written up to
// the cut; a flash operation the cut falls into is left damaged, and a card block it falls
// into keeps its old contents (the card maps a block in only once it is programmed). The next
// boot starts as after power-on.
#pragma once

#include <cstdint>

#include "sim/board_option.h"

namespace sim {

class Board;

struct PowerCutOptions {
    enum class At : uint8_t {
        Nothing,
        FlashOperation, // the `count`-th page erase or program of the boot, halfway through
        CardWrite,      // the `count`-th block written to the card, halfway through programming
        DeviceTime,     // `seconds` into the boot
    };
    At at = At::Nothing;
    uint64_t count = 0;
    double seconds = 0;
    uint32_t boot = 1; // the boot of the run it cuts (1: the first)
};

// --power-cut and --power-cut-boot.
BoardOptionList power_cut_options();

// Arms the cut when this boot is the one it falls in (after the board is wired).
void arm_power_cut(Board& board);

} // namespace sim
