// Polling timers on the processor's cycle counter, for waits shorter than a kernel tick.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t start;    // cycle count at creation
    uint32_t duration; // cycles
} PreciseTimer;

typedef bool (*PreciseTimerCondition)(void* context);

// A timeout whose cycle count does not fit 32 bits is a fatal check.
PreciseTimer precise_timer_create(uint32_t timeout_us);
bool precise_timer_is_expired(const PreciseTimer* timer);
// Polls `condition` until it holds (true) or the timer expires (false).
bool precise_timer_wait_for(const PreciseTimer* timer, PreciseTimerCondition condition,
                            void* context);

#ifdef __cplusplus
}
#endif
