// Builds the chip's models and the parts on the board, once per boot, after memory and the
// core exist and before the image starts. Throws BoardFolder::Refused for a damaged state
// file.
#pragma once

namespace sim {
class Board;
void wire_board(Board& board);
} // namespace sim
