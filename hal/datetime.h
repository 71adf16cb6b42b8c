// Calendar values and their conversion to and from Unix timestamps (seconds since
// 1970-01-01 00:00:00, no time zone, no leap seconds).
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UTZ_MONDAY = 1,
    UTZ_TUESDAY = 2,
    UTZ_WEDNESDAY = 3,
    UTZ_THURSDAY = 4,
    UTZ_FRIDAY = 5,
    UTZ_SATURDAY = 6,
    UTZ_SUNDAY = 7,
} utz_dayofweek_t;

typedef struct {
    uint16_t year;      // full year
    uint8_t month;      // 1..12
    uint8_t dayofmonth; // 1..31
    uint8_t dayofweek;  // utz_dayofweek_t
} utz_date_t;

typedef struct {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} utz_time_t;

typedef struct {
    utz_date_t date;
    utz_time_t time;
} utz_datetime_t;

typedef utz_datetime_t DateTime;

typedef struct {
    DateTime dt;
    uint16_t millis; // 0..999
} DateTimeMs;

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

// The weekday is ignored; years before 1970 count as none.
time_t datetime_datetime_to_timestamp(const DateTime* datetime);
DateTime datetime_timestamp_to_datetime(time_t timestamp);

// Gregorian weekday of a date. Neither checks its arguments.
utz_dayofweek_t utz_dayofweek(uint16_t y, uint8_t m, uint8_t d);
utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day);

#ifdef __cplusplus
}
#endif
