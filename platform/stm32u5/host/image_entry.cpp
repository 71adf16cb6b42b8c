// The image's entry point on the simulated board.
#include "stm32u5/reg.h"

extern "C" {
// Provided by the start-up code: the exception vectors and the reset entry.
extern const MorvikVector* const morvik_vector_table;
extern const uint32_t morvik_vector_count;
void Reset_Handler(void);
}

extern "C" __attribute__((visibility("default"), noreturn)) void
morvik_image_boot(const MorvikBoardApi* board) {
    stm32u5::attach_board(board);
    board->set_vector_table(morvik_vector_table, morvik_vector_count);
    Reset_Handler();
    __builtin_unreachable();
}
