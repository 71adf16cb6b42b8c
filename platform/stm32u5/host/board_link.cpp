// The board table as the image sees it, and the counting of computation: this file is built
// without the basic-block callbacks, which the rest of the image calls.
#include "stm32u5/reg.h"

namespace {
const MorvikBoardApi* g_board = nullptr;
// Counts of code that runs before the board is attached (static constructors at load time)
// go here and are never charged.
MorvikComputeMeter g_unattached{0, ~uint64_t(0)};
MorvikComputeMeter* g_meter = &g_unattached;
} // namespace

const MorvikBoardApi& stm32u5::board() {
    return *g_board;
}

void stm32u5::attach_board(const MorvikBoardApi* board) {
    g_board = board;
    g_meter = board->meter;
}

// The compiler calls this at the start of every basic block of counted code.
extern "C" void __sanitizer_cov_trace_pc(void) {
    MorvikComputeMeter& meter = *g_meter;
    if (++meter.blocks >= meter.due) {
        g_board->computation_due();
    }
}
