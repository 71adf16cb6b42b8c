#include "hal/os.h"

#include "FreeRTOS.h"
#include "core/log.h"
#include "stm32u5/core.h"
#include "task.h"

extern "C" {

void xPortSysTickHandler(void);

void mavo_hal_os_init(void) {
    mavo_log_print_format(MavoLogLevelInfo, "MavoHalOs", "Init OK");
}

void mavo_hal_os_tick(void) {
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        xPortSysTickHandler();
    }
}

void SysTick_Handler(void) {
    mavo_hal_os_tick();
}

// The kernel's idle thread sleeps until the next interrupt; there is no tick suppression.
void vApplicationIdleHook(void) {
    stm32u5::core::wfi();
}
}
