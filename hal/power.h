// Power operations of the main controller.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// System reset request, keeping the priority grouping; never returns.
__attribute__((noreturn)) void mavo_hal_power_reset(void);

#ifdef __cplusplus
}
#endif
