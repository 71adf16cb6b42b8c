#include "hal/rtc.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/thread.h"
#include "hal/stopwatch.h"
#include "stm32u5/core.h"
#include "stm32u5/pwr.h"
#include "stm32u5/rcc.h"
#include "stm32u5/rtc.h"
#include "stm32u5/tamp.h"

using namespace stm32u5;

namespace {

constexpr const char* kTag = "MavoHalRtc";

constexpr uint32_t kCalendarSet = 0x10F1; // in TAMP backup register 0
constexpr uint32_t kAsyncPrescaler = 127;
constexpr uint32_t kSyncPrescaler = 255; // 32768 / 128 / 256 = 1 Hz
constexpr uint32_t kSyncTimeoutUs = 1'000'000;
constexpr uint32_t kInitTimeoutUs = 1'000'000;
constexpr uint16_t kCenturyBase = 2000;

constexpr uint32_t kTampPrivileged = tamp::privcfgr::BKPRWPRIV | tamp::privcfgr::BKPWPRIV;
constexpr uint32_t kTampSecure = tamp::seccfgr::BKPRWSEC | tamp::seccfgr::BKPWSEC;
constexpr uint32_t kRtcPrivileged =
    rtc::privcfgr::AlarmsWakeupTimestamp | rtc::privcfgr::CalInitPriv;

uint32_t bcd(uint32_t value) {
    return (value / 10) << 4 | (value % 10);
}
uint32_t from_bcd(uint32_t value) {
    return (value >> 4) * 10 + (value & 0xF);
}

void open_registers() {
    RTC().WPR = rtc::WriteKey1;
    RTC().WPR = rtc::WriteKey2;
}
void close_registers() {
    RTC().WPR = rtc::WriteLock;
}
bool synchronised() {
    return RTC().ICSR & rtc::icsr::RSF;
}

// Standard initialisation: 24-hour format and the 1 Hz prescalers. Should the RTC not enter
// initialisation mode, the rest goes on without it.
void initialise_calendar() {
    open_registers();
    RTC().ICSR |= rtc::icsr::INIT;
    mavo::hal::wait_until([] { return (RTC().ICSR & rtc::icsr::INITF) != 0; }, kInitTimeoutUs);
    RTC().CR &= ~rtc::cr::FMT;
    RTC().PRER = rtc::prer::PREDIV_S.of(kSyncPrescaler);
    RTC().PRER = rtc::prer::PREDIV_S.of(kSyncPrescaler) | rtc::prer::PREDIV_A.of(kAsyncPrescaler);
    RTC().ICSR &= ~rtc::icsr::INIT;
    close_registers();
}

struct Registers {
    uint32_t prediv_s;
    uint32_t ssr;
    uint32_t tr;
    uint32_t dr;
};

// One coherent read of the calendar, taken right after a synchronisation.
Registers read_synchronised() {
    for (;;) {
        mavo::hal::Timeout timer(kSyncTimeoutUs);
        while (!synchronised()) {
            if (timer.expired()) {
                mavo_crash("RTC sync timeout: RS flag not set in time");
            }
            mavo_thread_yield();
        }
        mavo::CriticalSection critical;
        if (!synchronised()) {
            continue;
        }
        Registers r;
        r.prediv_s = rtc::prer::PREDIV_S.in(RTC().PRER);
        r.ssr = RTC().SSR;
        r.tr = RTC().TR & (rtc::tr::Hours | rtc::tr::Minutes | rtc::tr::Seconds);
        r.dr = RTC().DR;
        RTC().ICSR &= ~rtc::icsr::RSF;
        return r;
    }
}

} // namespace

extern "C" {

void mavo_hal_rtc_init_early(void) {
    if (rcc::bdcr::RTCSEL.in(RCC().BDCR) != rcc::bdcr::RtcSelLse) {
        const bool pwr_was_off = !(RCC().AHB3ENR & rcc::ahb3enr::PWREN);
        if (pwr_was_off) {
            RCC().AHB3ENR |= rcc::ahb3enr::PWREN;
        }
        if (!(PWR().DBPR & pwr::dbpr::DBP)) {
            PWR().DBPR |= pwr::dbpr::DBP;
            while (!PWR().DBPR.is_set(pwr::dbpr::DBP)) {
            }
        }
        // The backup domain lost its clock selection: start it over on the LSE.
        RCC().BDCR |= rcc::bdcr::BDRST;
        RCC().BDCR &= ~rcc::bdcr::BDRST;
        RCC().BDCR.set_field(rcc::bdcr::LSEDRV, 0);
        RCC().BDCR |= rcc::bdcr::LSEON;
        while (!RCC().BDCR.is_set(rcc::bdcr::LSERDY)) {
        }
        RCC().BDCR.set_field(rcc::bdcr::RTCSEL, rcc::bdcr::RtcSelLse);
        if (pwr_was_off) {
            RCC().AHB3ENR &= ~rcc::ahb3enr::PWREN;
        }
    }
    RCC().BDCR |= rcc::bdcr::RTCEN;
    RCC().APB3ENR |= rcc::apb3enr::RTCAPBEN;
    RCC().APB3SMENR |= rcc::apb3smenr::RTCAPBSMEN;
}

void mavo_hal_rtc_deinit_early(void) {}

void mavo_hal_rtc_init(void) {
    initialise_calendar();
    TAMP().PRIVCFGR &= ~kTampPrivileged;
    TAMP().SECCFGR &= ~kTampSecure;
    RTC().PRIVCFGR &= ~kRtcPrivileged;
    if (TAMP().BKPR[0] != kCalendarSet) {
        TAMP().BKPR[0] = kCalendarSet;
        DateTimeMs first{};
        first.dt.date = utz_date_init(2026, 1, 1);
        mavo_hal_rtc_set_datetime(&first);
    }
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Init OK");
}

DateTimeMs mavo_hal_rtc_get_datetime(void) {
    mavo_check(!core::in_exception());
    const Registers r = read_synchronised();
    DateTimeMs now{};
    DateTime& dt = now.dt;
    dt.time.second = uint8_t(from_bcd(r.tr & rtc::tr::Seconds));
    dt.time.minute = uint8_t(from_bcd((r.tr & rtc::tr::Minutes) >> 8));
    dt.time.hour = uint8_t(from_bcd((r.tr & rtc::tr::Hours) >> 16));
    dt.date.year = uint16_t(kCenturyBase + from_bcd((r.dr & rtc::dr::Year) >> 16));
    dt.date.month = uint8_t(from_bcd((r.dr & rtc::dr::Month) >> 8));
    dt.date.dayofmonth = uint8_t(from_bcd(r.dr & rtc::dr::Day));
    dt.date.dayofweek = uint8_t(rtc::dr::WDU.in(r.dr));
    uint32_t ssr = r.ssr;
    if (ssr > r.prediv_s) {
        // A one-second shift is still being absorbed: the registers run a second ahead.
        dt = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&dt) - 1);
        ssr %= r.prediv_s + 1;
    }
    now.millis = uint16_t((r.prediv_s - ssr) * 1000 / (r.prediv_s + 1));
    return now;
}

void mavo_hal_rtc_set_datetime(const DateTimeMs* datetime) {
    mavo_check(!core::in_exception());
    mavo_check(datetime);
    const DateTime& dt = datetime->dt;
    mavo::CriticalSection critical;
    open_registers();
    RTC().ICSR |= rtc::icsr::INIT;
    while (!(RTC().ICSR & rtc::icsr::INITF)) {
    }
    RTC().TR = (RTC().TR & ~rtc::tr::Fields) | bcd(dt.time.hour) << 16 | bcd(dt.time.minute) << 8 |
               bcd(dt.time.second);
    RTC().DR = (RTC().DR & ~rtc::dr::Fields) | bcd(uint32_t(dt.date.year) - kCenturyBase) << 16 |
               rtc::dr::WDU.of(dt.date.dayofweek) | bcd(dt.date.month) << 8 |
               bcd(dt.date.dayofmonth);
    RTC().ICSR &= ~rtc::icsr::INIT;
    while (!synchronised()) {
    }
    // One second forward, minus the part of it not yet elapsed: the next read shows about the
    // given milliseconds.
    const uint32_t prediv_s = rtc::prer::PREDIV_S.in(RTC().PRER);
    const uint32_t elapsed = uint32_t(datetime->millis) * (prediv_s + 1) / 1000;
    RTC().SHIFTR = rtc::shiftr::ADD1S | rtc::shiftr::SUBFS.of(prediv_s - elapsed);
    close_registers();
}

time_t mavo_hal_rtc_get_timestamp(void) {
    const DateTimeMs now = mavo_hal_rtc_get_datetime();
    return datetime_datetime_to_timestamp(&now.dt);
}
}
