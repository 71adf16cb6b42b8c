// A crash before the kernel runs: the start-up of main, then a failed check.
#include "core/check.h"
#include "core/morvik.h"
#include "hal/debug_log.h"
#include "hal/hal.h"

extern "C" int main(void) {
    mavo_hal_init_super_early();
    mavo_init();
    mavo_hal_init_early();
    // The log reaches the board only once its handler is installed, which the full image
    // does in the "Init" thread.
    mavo_hal_debug_log_init();
    mavo_crash("before the kernel");
}
