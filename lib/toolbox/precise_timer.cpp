/*
 * Measures short timeouts by comparing cycle counts; a timer is a plain value that needs no
 * release.
 */
#include "toolbox/precise_timer.h"

#include "core/check.h"
#include "hal/cpu.h"

extern "C" {

PreciseTimer precise_timer_create(uint32_t timeout_us) {
    uint64_t cycles = uint64_t(timeout_us) * mavo_hal_cpu_get_cycles_per_us();
    mavo_check(cycles <= UINT32_MAX);
    return PreciseTimer{mavo_hal_cpu_get_cycle_count(), uint32_t(cycles)};
}

bool precise_timer_is_expired(const PreciseTimer* timer) {
    mavo_check(timer != nullptr);
    // A counter that wraps in between does no harm: from 0xFFFFFFF0 to 0x10 is 32 cycles.
    uint32_t elapsed = mavo_hal_cpu_get_cycle_count() - timer->start; // modulo 2^32
    return elapsed >= timer->duration;
}

bool precise_timer_wait_for(const PreciseTimer* timer, PreciseTimerCondition condition,
                            void* context) {
    mavo_check(timer != nullptr && condition != nullptr);
    // Expiry is tested first, so a timeout of 0 returns false without calling the condition.
    while (!precise_timer_is_expired(timer)) {
        if (condition(context)) {
            return true;
        }
    }
    return false;
}

} // extern "C"
