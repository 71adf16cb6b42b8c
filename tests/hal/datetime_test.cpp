#include "hal/datetime.h"

#include <gtest/gtest.h>

namespace {

DateTime at(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0,
            uint8_t second = 0) {
    return {utz_date_init(year, month, day), {hour, minute, second}};
}

TEST(Calendar, LeapYearsFollowTheGregorianRule) {
    struct Case {
        uint16_t year;
        bool leap;
    };
    for (const Case c : {Case{2000, true}, Case{2400, true}, Case{2100, false}, Case{1900, false},
                         Case{2024, true}, Case{2026, false}}) {
        EXPECT_EQ(datetime_is_leap_year(c.year), c.leap) << c.year;
        EXPECT_EQ(datetime_get_days_per_year(c.year), c.leap ? 366 : 365) << c.year;
    }
    EXPECT_EQ(datetime_get_days_per_month(datetime_is_leap_year(2100), 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(true, 12), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 4), 30);
}

TEST(Calendar, WeekdayFormula) {
    struct Case {
        uint16_t y;
        uint8_t m;
        uint8_t d;
        utz_dayofweek_t weekday;
    };
    const Case cases[] = {
        {2026, 1, 1, UTZ_THURSDAY},
        {2024, 12, 29, UTZ_SUNDAY},
        {2000, 3, 1, UTZ_WEDNESDAY},
        {2024, 2, 29, UTZ_THURSDAY},
        {2400, 2, 29, UTZ_TUESDAY},
        {2026, 3, 2, UTZ_MONDAY},
        // Outside 2000-03-01..2400-02-29 too: the epoch, the turn of 2000 and of 2100.
        {1970, 1, 1, UTZ_THURSDAY},
        {2000, 1, 1, UTZ_SATURDAY},
        {2100, 3, 1, UTZ_MONDAY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utz_dayofweek(c.y, c.m, c.d), c.weekday)
            << c.y << "-" << int(c.m) << "-" << int(c.d);
    }
    EXPECT_EQ(utz_date_init(2026, 1, 1).dayofweek, UTZ_THURSDAY);
}

TEST(Calendar, TimestampsAtTheEdges) {
    struct Case {
        DateTime dt;
        time_t timestamp;
    };
    const Case cases[] = {
        {at(1970, 1, 1), 0},
        {at(2000, 3, 1), 951868800},
        {at(2026, 1, 1), 1767225600},
        {at(2024, 2, 29, 23, 59, 59), 1709251199},
        {at(2038, 1, 19, 3, 14, 8), 2147483648}, // past 32 bits
        {at(2099, 12, 31, 23, 59, 59), 4102444799},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(datetime_datetime_to_timestamp(&c.dt), c.timestamp);
        const DateTime back = datetime_timestamp_to_datetime(c.timestamp);
        EXPECT_EQ(back.date.year, c.dt.date.year) << c.timestamp;
        EXPECT_EQ(back.date.month, c.dt.date.month) << c.timestamp;
        EXPECT_EQ(back.date.dayofmonth, c.dt.date.dayofmonth) << c.timestamp;
        EXPECT_EQ(back.date.dayofweek, c.dt.date.dayofweek) << c.timestamp;
        EXPECT_EQ(back.time.hour, c.dt.time.hour) << c.timestamp;
        EXPECT_EQ(back.time.minute, c.dt.time.minute) << c.timestamp;
        EXPECT_EQ(back.time.second, c.dt.time.second) << c.timestamp;
    }
    EXPECT_EQ(datetime_timestamp_to_datetime(0).date.dayofweek, UTZ_THURSDAY);
}

TEST(Calendar, WeekdayIsIgnoredAndEarlyYearsCountNone) {
    DateTime wrong_weekday = at(2026, 1, 1);
    wrong_weekday.date.dayofweek = UTZ_MONDAY;
    EXPECT_EQ(datetime_datetime_to_timestamp(&wrong_weekday), 1767225600);
    // Before 1970 no whole years count: only the days within the year.
    const DateTime early = at(1969, 3, 1);
    EXPECT_EQ(datetime_datetime_to_timestamp(&early), (31 + 28) * 86400);
}

TEST(CalendarDeath, NullDatetimeAndBadMonthAreChecks) {
    EXPECT_DEATH(datetime_datetime_to_timestamp(nullptr), "mavo_check failed");
    EXPECT_DEATH(datetime_get_days_per_month(false, 13), "mavo_check failed");
}

} // namespace
