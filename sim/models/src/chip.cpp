#include "sim/models/chip.h"

#include "sim/board.h"

namespace sim {

void build_chip_models(Board& board) { (void)board; }

}  // namespace sim
