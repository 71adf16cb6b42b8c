// The runtime's start-up called with interrupts masked, which must fail its check: before
// mavo_init (scenario byte 1 at backup SRAM offset 0x100) or before mavo_run (2).
#include <stdint.h>

#include "core/check.h"
#include "core/morvik.h"
#include "hal/debug_log.h"
#include "hal/hal.h"
#include "hal/nvm.h"
#include "stm32u5/core.h"

extern "C" int main(void) {
    const uint8_t scenario = *reinterpret_cast<volatile uint8_t*>(uintptr_t(NVM_ADDRESS + 0x100));
    mavo_hal_init_super_early();
    if (scenario == 1) {
        // The log's handler first, so that the report of a failed mavo_init reaches the board.
        mavo_hal_debug_log_init();
        stm32u5::core::disable_irq();
    }
    mavo_init();
    mavo_hal_init_early();
    mavo_hal_debug_log_init();
    if (scenario == 2) {
        stm32u5::core::disable_irq();
    }
    mavo_run();
    mavo_crash("Kernel is Dead");
}
