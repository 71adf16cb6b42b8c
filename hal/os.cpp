#include "hal/os.h"

#include "FreeRTOS.h"
#include "core/log.h"
#include "hal/mpu.h"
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

// The thread that runs next gets the stack guard at the bottom of its stack.
void vApplicationTaskSwitchedInHook(void) {
    mavo_hal_mpu_set_stack_protection(
        reinterpret_cast<uint32_t*>(pxTaskGetStackStart(xTaskGetCurrentTaskHandle())));
}

// The kernel's idle thread sleeps until the next interrupt; there is no tick suppression.
void vApplicationIdleHook(void) {
    stm32u5::core::wfi();
}
}
