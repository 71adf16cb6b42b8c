#include "hal/cpu.h"

#include "stm32u5/dbgmcu.h"
#include "stm32u5/dwt.h"

using namespace stm32u5;

extern "C" {

uint32_t mavo_hal_cpu_get_cycle_count(void) {
    return DWT().CYCCNT;
}

uint32_t mavo_hal_cpu_get_cycles_per_us(void) {
    return SystemCoreClock / 1000000u;
}

void mavo_hal_debug_enable(void) {
    DBGMCU().CR |= dbgmcu::cr::DBG_STOP | dbgmcu::cr::DBG_STANDBY;
}

void mavo_hal_debug_disable(void) {
    DBGMCU().CR &= ~(dbgmcu::cr::DBG_STOP | dbgmcu::cr::DBG_STANDBY);
}
}
