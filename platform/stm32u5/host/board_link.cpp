// The board table as the image sees it.
#include "stm32u5/reg.h"

namespace {
const MorvikBoardApi* g_board = nullptr;
}

const MorvikBoardApi& stm32u5::board() {
    return *g_board;
}

void stm32u5::attach_board(const MorvikBoardApi* board) {
    g_board = board;
}
