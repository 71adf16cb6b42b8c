#include "hal/datetime.h"

#include "core/check.h"

namespace {

constexpr uint8_t kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint8_t kWeekdayOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint16_t kEpochYear = 1970;

} // namespace

extern "C" {

bool datetime_is_leap_year(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_is_leap_year(year) ? 366 : 365;
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    mavo_check(month >= 1 && month <= 12);
    return month == 2 && leap_year ? 29 : kDaysPerMonth[month - 1];
}

time_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    mavo_check(datetime);
    const utz_date_t& date = datetime->date;
    int64_t days = 0;
    for (uint16_t year = kEpochYear; year < date.year; ++year) {
        days += datetime_get_days_per_year(year);
    }
    const bool leap = datetime_is_leap_year(date.year);
    for (uint8_t month = 1; month < date.month; ++month) {
        days += datetime_get_days_per_month(leap, month);
    }
    const utz_time_t& time = datetime->time;
    return days * kSecondsPerDay + (int64_t(date.dayofmonth) - 1) * kSecondsPerDay +
           int64_t(time.hour) * 3600 + int64_t(time.minute) * 60 + time.second;
}

DateTime datetime_timestamp_to_datetime(time_t timestamp) {
    int64_t days = timestamp / kSecondsPerDay;
    const int64_t rest = timestamp % kSecondsPerDay;
    uint16_t year = kEpochYear;
    while (days >= datetime_get_days_per_year(year)) {
        days -= datetime_get_days_per_year(year);
        ++year;
    }
    const bool leap = datetime_is_leap_year(year);
    uint8_t month = 1;
    while (days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        ++month;
    }
    DateTime datetime{};
    datetime.date = utz_date_init(year, month, uint8_t(days + 1));
    datetime.time = {uint8_t(rest / 3600), uint8_t(rest % 3600 / 60), uint8_t(rest % 60)};
    return datetime;
}

utz_dayofweek_t utz_dayofweek(uint16_t y, uint8_t m, uint8_t d) {
    const int a = m <= 2 ? y - 1 : y;
    const int w = (d + a + a / 4 - a / 100 + a / 400 + kWeekdayOffset[m - 1]) % 7;
    return w == 0 ? UTZ_SUNDAY : utz_dayofweek_t(w);
}

utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day) {
    return {year, month, day, uint8_t(utz_dayofweek(year, month, day))};
}
}
