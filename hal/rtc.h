// The real-time clock on the 32.768 kHz crystal: read and set as a date and time with
// milliseconds; the calendar keeps running through resets while backup power lasts.
#pragma once

#include <time.h>

#include "hal/datetime.h"

#ifdef __cplusplus
extern "C" {
#endif

// The RTC on the LSE and clocked; a backup domain without it is reset first.
void mavo_hal_rtc_init_early(void);
void mavo_hal_rtc_deinit_early(void);
// The calendar at 1 Hz, open to ordinary code; a fresh clock starts at 2026-01-01 00:00:00.
void mavo_hal_rtc_init(void);

// Threads only; may yield while the calendar registers synchronise.
DateTimeMs mavo_hal_rtc_get_datetime(void);
void mavo_hal_rtc_set_datetime(const DateTimeMs* datetime);
// The current date and time as a timestamp, milliseconds dropped.
time_t mavo_hal_rtc_get_timestamp(void);

#ifdef __cplusplus
}
#endif
