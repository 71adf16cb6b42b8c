// Critical sections and kernel time.
#include "core/kernel.h"

#include "FreeRTOS.h"
#include "core/board.h"
#include "core/check.h"
#include "stm32u5/core.h"
#include "task.h"

namespace {

bool in_exception() {
    return stm32u5::core::get_ipsr() != 0;
}
bool interrupts_masked() {
    return (stm32u5::core::get_primask() & 1u) != 0;
}

} // namespace

extern "C" {

__MavoCriticalInfo __mavo_critical_enter(void) {
    __MavoCriticalInfo info = {};
    info.from_isr = in_exception() || interrupts_masked();
    info.kernel_running = xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
    if (info.from_isr) {
        info.isrm = taskENTER_CRITICAL_FROM_ISR();
    } else if (info.kernel_running) {
        taskENTER_CRITICAL();
    } else {
        stm32u5::core::disable_irq();
    }
    return info;
}

void __mavo_critical_exit(__MavoCriticalInfo info) {
    if (info.from_isr) {
        taskEXIT_CRITICAL_FROM_ISR(info.isrm);
    } else if (info.kernel_running) {
        taskEXIT_CRITICAL();
    } else {
        stm32u5::core::enable_irq();
    }
}

bool mavo_kernel_is_irq_or_masked(void) {
    if (in_exception()) {
        return true;
    }
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        return false;
    }
    return interrupts_masked();
}

bool mavo_kernel_is_running(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

uint32_t mavo_get_tick(void) {
    return mavo_kernel_is_irq_or_masked() ? uint32_t(xTaskGetTickCountFromISR())
                                          : uint32_t(xTaskGetTickCount());
}

uint32_t mavo_ms_to_ticks(uint32_t ms) {
    return ms;
}

void mavo_delay_tick(uint32_t ticks) {
    mavo_check(!mavo_kernel_is_irq_or_masked());
    mavo_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if (ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void mavo_delay_ms(uint32_t ms) {
    if (!in_exception() && !interrupts_masked() && mavo_kernel_is_running()) {
        // One tick more, so that at least `ms` whole milliseconds pass after the partial
        // current one. The two largest values mean "for ever" to the kernel and pass as they are.
        if (ms > 0 && ms < 0xFFFFFFFEu) {
            ms += 1;
        }
        mavo_delay_tick(mavo_ms_to_ticks(ms));
    } else if (ms > 0) {
        mavo_delay_us(ms * 1000);
    }
}

void mavo_delay_us(uint32_t us) {
    const uint32_t cycles_per_us = mavo_board_cycles_per_us();
    mavo_check(us < 0xFFFFFFFFu / cycles_per_us);
    const uint32_t wait = us * cycles_per_us;
    const uint32_t start = mavo_board_cycle_count();
    while (mavo_board_cycle_count() - start < wait) {
    }
}
}
