// The STM32U5 peripheral models and the chips on the board around it.
#pragma once

namespace sim {
class Board;

// Builds every peripheral and chip model and attaches it to the board's bus. Called once per
// boot, after memory and the core exist and before the image starts.
void build_chip_models(Board& board);
}  // namespace sim
