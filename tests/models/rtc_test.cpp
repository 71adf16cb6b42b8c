#include "sim/models/rtc.h"

#include <gtest/gtest.h>

#include "model_test.h"
#include "sim/models/tamp.h"
#include "stm32u5/rtc.h"
#include "stm32u5/tamp.h"

namespace {

using namespace morvik::testing;
using R = stm32u5::rtc::Registers;
namespace icsr = stm32u5::rtc::icsr;
using Calendar = sim::Rtc::Calendar;

constexpr uint32_t TR = offsetof(R, TR);
constexpr uint32_t DR = offsetof(R, DR);
constexpr uint32_t SSR = offsetof(R, SSR);
constexpr uint32_t ICSR = offsetof(R, ICSR);
constexpr uint32_t WPR = offsetof(R, WPR);
constexpr uint32_t SHIFTR = offsetof(R, SHIFTR);

class RtcTest : public ::testing::Test {
  protected:
    sim::Clock clock;
    uint32_t rtc_hz = 32768;
    bool dbp = true;
    sim::Rtc rtc{clock, [this] { return rtc_hz; }, [this] { return dbp; }};

    void unlock() {
        wr(rtc, WPR, stm32u5::rtc::WriteKey1);
        wr(rtc, WPR, stm32u5::rtc::WriteKey2);
    }
    // Initialisation mode, as the image enters it.
    void enter_init() {
        unlock();
        set_bits(rtc, ICSR, icsr::INIT);
        for (int i = 0; i < 100 && !(rd(rtc, ICSR) & icsr::INITF); ++i) {
            advance_us(clock, 10);
        }
        ASSERT_TRUE(rd(rtc, ICSR) & icsr::INITF);
    }
};

TEST_F(RtcTest, CalendarAdvancesOnceASecondWith256SubsecondSteps) {
    rtc.set_calendar({.year = 26, .month = 1, .day = 1, .weekday = 4}, 255);
    advance_us(clock, 500'000);
    EXPECT_EQ(rd(rtc, SSR), 127u); // 128 of 256 steps gone
    EXPECT_EQ(rd(rtc, TR), 0u);
    EXPECT_EQ(rd(rtc, DR), 0x00268101u); // Thursday
    advance_us(clock, 500'000);
    EXPECT_EQ(rd(rtc, TR), 0x01u);
    EXPECT_EQ(rd(rtc, DR), 0x00268101u);
    EXPECT_EQ(rd(rtc, SSR), 255u);
}

TEST_F(RtcTest, RollsOverMonthsYearsAndLeapDays) {
    struct Case {
        Calendar from;
        Calendar to;
    };
    const Case cases[] = {
        {{24, 2, 28, 3, 23, 59, 59}, {24, 2, 29, 4, 0, 0, 0}},
        {{23, 2, 28, 2, 23, 59, 59}, {23, 3, 1, 3, 0, 0, 0}},
        {{25, 12, 31, 3, 23, 59, 59}, {26, 1, 1, 4, 0, 0, 0}},
        {{26, 4, 30, 7, 23, 59, 59}, {26, 5, 1, 1, 0, 0, 0}},
        {{26, 1, 1, 4, 12, 34, 59}, {26, 1, 1, 4, 12, 35, 0}},
    };
    for (const Case& c : cases) {
        rtc.set_calendar(c.from, 0);
        advance_us(clock, 1000000 / 256 + 1);
        EXPECT_EQ(rtc.calendar(), c.to) << "from day " << c.from.day << "/" << c.from.month;
    }
}

TEST_F(RtcTest, StopsWithoutItsClock) {
    rtc.set_calendar({.year = 26}, 255);
    rtc_hz = 0;
    rtc.sync();
    advance_us(clock, 3'000'000);
    EXPECT_EQ(rtc.calendar().second, 0u);
    rtc_hz = 32768;
    rtc.sync();
    advance_us(clock, 1'000'000);
    EXPECT_EQ(rtc.calendar().second, 1u);
}

TEST_F(RtcTest, TimeIsSetOnlyInInitialisationModeBehindTheKeys) {
    wr(rtc, TR, 0x00123456);
    EXPECT_EQ(rd(rtc, TR), 0u) << "write protected";
    unlock();
    wr(rtc, TR, 0x00123456);
    EXPECT_EQ(rd(rtc, TR), 0u) << "not in initialisation mode";
    enter_init();
    wr(rtc, TR, 0x00123456);
    wr(rtc, DR, 0x0026A315); // 2026-03-15, Friday
    advance_us(clock, 2'000'000);
    EXPECT_EQ(rd(rtc, TR), 0x00123456u) << "the calendar stands still in initialisation mode";
    EXPECT_FALSE(rd(rtc, ICSR) & icsr::RSF);
    clear_bits(rtc, ICSR, icsr::INIT);
    EXPECT_FALSE(rd(rtc, ICSR) & icsr::RSF);
    advance_us(clock, 100);
    EXPECT_TRUE(rd(rtc, ICSR) & icsr::RSF);
    EXPECT_TRUE(rd(rtc, ICSR) & icsr::INITS);
    advance_us(clock, 1'000'000);
    EXPECT_EQ(rd(rtc, TR), 0x00123457u);
    EXPECT_EQ(rd(rtc, DR), 0x0026A315u);
}

TEST_F(RtcTest, ShiftAddsASecondAndTakesBackTheSubsecondsNotYetElapsed) {
    enter_init();
    wr(rtc, TR, 0x00000010);
    clear_bits(rtc, ICSR, icsr::INIT);
    advance_us(clock, 100);
    // 250 ms: one second ahead, minus the 0.75 s still to come.
    wr(rtc, SHIFTR, stm32u5::rtc::shiftr::ADD1S | (255 - 64));
    EXPECT_TRUE(rd(rtc, ICSR) & icsr::SHPF);
    EXPECT_FALSE(rd(rtc, ICSR) & icsr::RSF);
    advance_us(clock, 200);
    EXPECT_TRUE(rd(rtc, ICSR) & icsr::RSF);
    EXPECT_GT(rd(rtc, SSR), 255u) << "SS above PREDIV_S until the shift is absorbed";
    EXPECT_EQ(rd(rtc, TR), 0x11u);
    EXPECT_EQ(rtc.shifts(), 1u);
}

TEST_F(RtcTest, ReadingSubsecondsFreezesTimeAndDateUntilDateIsRead) {
    rtc.set_calendar(
        {.year = 26, .month = 1, .day = 1, .weekday = 4, .hour = 23, .minute = 59, .second = 59},
        0);
    rd(rtc, SSR);
    advance_us(clock, 10'000); // midnight passes between the reads
    EXPECT_EQ(rd(rtc, TR), 0x235959u);
    EXPECT_EQ(rd(rtc, DR), 0x00268101u);
    EXPECT_EQ(rd(rtc, TR), 0u);
    EXPECT_EQ(rd(rtc, DR), 0x0026A102u);
}

TEST_F(RtcTest, BackupDomainProtectionRefusesEveryWrite) {
    dbp = false;
    unlock();
    set_bits(rtc, ICSR, icsr::INIT);
    EXPECT_FALSE(rd(rtc, ICSR) & icsr::INIT);
    EXPECT_GT(rtc.refused_writes(), 0u);
}

TEST_F(RtcTest, CalendarSurvivesSaveAndLoad) {
    rtc.set_calendar(
        {.year = 26, .month = 7, .day = 14, .weekday = 2, .hour = 9, .minute = 8, .second = 7},
        100);
    sim::state_file::Writer out;
    rtc.save(out);
    sim::Clock next_clock;
    sim::Rtc next(
        next_clock, [] { return 32768u; }, [] { return true; });
    sim::state_file::Reader in(out.data());
    next.load(in);
    EXPECT_EQ(next.calendar(), rtc.calendar());
    EXPECT_EQ(next.subseconds(), 100u);
}

TEST(Tamp, BackupRegistersObeyProtectionAndClearOnBackupReset) {
    bool dbp = false;
    sim::Tamp tamp([&] { return dbp; });
    const uint32_t bkp0 = offsetof(stm32u5::tamp::Registers, BKPR);
    wr(tamp, bkp0, 0x10F1);
    EXPECT_EQ(rd(tamp, bkp0), 0u);
    dbp = true;
    wr(tamp, bkp0 + 31 * 4, 0x10F1);
    EXPECT_EQ(tamp.backup_register(31), 0x10F1u);
    tamp.backup_reset();
    EXPECT_EQ(tamp.backup_register(31), 0u);
}

} // namespace
