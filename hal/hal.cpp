// The start-up stages: the order in which the board's modules come up.
#include "hal/hal.h"

#include "hal/debug_log.h"
#include "hal/nvm.h"
#include "hal/os.h"

extern "C" {

void mavo_hal_init_super_early(void) {}

void mavo_hal_init_early(void) {
    mavo_hal_os_init();
    mavo_hal_nvm_init_early();
}

void mavo_hal_init(void) {
    mavo_hal_debug_log_init();
    mavo_hal_nvm_init();
}
}
