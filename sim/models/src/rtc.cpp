/*
 * Models a calendar clock without a periodic event. sync() finds the 32768 Hz ticks since its last
 * call, and count() runs them through the two prescalers and passes whole seconds to
 * add_seconds(). Reads and changes of the running counters must therefore come after a sync(),
 * unless the whole state is being replaced. The ICSR status bits are worked out on demand in
 * icsr_value() from stored tick times. Writes pass a gate that wants the backup domain open and,
 * for most registers, the WPR keys.
 */
#include "sim/models/rtc.h"

#include <cstddef>
#include <string>

#include "stm32u5/rtc.h"

namespace sim {

namespace {

using R = stm32u5::rtc::Registers;
namespace icsr = stm32u5::rtc::icsr;
namespace prer = stm32u5::rtc::prer;
namespace tr = stm32u5::rtc::tr;
namespace dr = stm32u5::rtc::dr;

constexpr uint32_t kTicksToSync = 2; // shadow registers are copied every 2 RTC clock cycles
// Ticks from setting INIT until INITF reports that the calendar may be written.
constexpr uint32_t kTicksToInit = 2;
// PREDIV_A is 127 and PREDIV_S is 255, so a second takes 128 * 256 = 32768 ticks.
constexpr uint32_t kPrerReset = 0x007F00FF;

// Holds for values up to 99: 59 gives 5 << 4 | 9 = 0x59.
uint32_t bcd(uint32_t value) {
    return (value / 10) << 4 | (value % 10);
}
// The inverse of bcd(): 0x59 gives 5 * 10 + 9 = 59. The digits are not checked.
uint32_t from_bcd(uint32_t value) {
    return (value >> 4) * 10 + (value & 0xF);
}

bool leap(uint32_t year) {
    // The year is kept as two digits, and 2000 is itself a leap year, so the century rule is not
    // needed.
    return year % 4 == 0;
} // 2000..2099

uint32_t days_in_month(uint32_t year, uint32_t month) {
    static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Months count from 1. The remainder keeps the index inside the table even if software wrote a
    // month outside 1 to 12.
    return month == 2 && leap(year) ? 29 : kDays[(month - 1) % 12];
}

// The registers that persist as stored values (the calendar is kept apart).
constexpr uint32_t kStoredRegisters[] = {
    offsetof(R, PRER),    offsetof(R, WUTR),     offsetof(R, CR),     offsetof(R, PRIVCFGR),
    offsetof(R, SECCFGR), offsetof(R, CALR),     offsetof(R, ALRMAR), offsetof(R, ALRMASSR),
    offsetof(R, ALRMBR),  offsetof(R, ALRMBSSR), offsetof(R, ICSR)};

// Registers that change only after the write-protection keys.
bool protected_register(uint32_t offset) {
    // WPR has to stay open, as the keys are entered through it.
    return offset != offsetof(R, WPR) && offset != offsetof(R, PRIVCFGR) &&
           offset != offsetof(R, SECCFGR) && offset != offsetof(R, SCR);
}

} // namespace

Rtc::Rtc(Clock& clock, std::function<uint32_t()> clock_hz, std::function<bool()> writable)
    : ChipBlock("RTC", kSize), clock_(clock), clock_hz_(std::move(clock_hz)),
      writable_(std::move(writable)) {
    // TR, DR, WPR and SHIFTR act on what is written; what they read is computed.
    add({.name = "TR",
         .offset = offsetof(R, TR),
         .on_read =
             [this](uint32_t) {
                 // Reading TR freezes the date until DR is read, so that the pair belongs
                 // together: a TR read at 23:59:59 followed by a DR read after midnight still
                 // gives the old day. If SSR was read before, the time frozen then is returned.
                 sync();
                 if (tr_latched_) {
                     return latched_tr_;
                 }
                 if (!dr_latched_) {
                     dr_latched_ = true;
                     latched_dr_ = date_register();
                 }
                 return time_register();
             },
         .on_write =
             [this](uint32_t, uint32_t n) {
                 // Outside initialisation mode the write changes nothing in the calendar.
                 if (icsr_value() & icsr::INITF) {
                     calendar_.hour = from_bcd((n & tr::Hours) >> 16);
                     calendar_.minute = from_bcd((n & tr::Minutes) >> 8);
                     calendar_.second = from_bcd(n & tr::Seconds);
                 }
             }});
    add({.name = "DR",
         .offset = offsetof(R, DR),
         .on_read =
             [this](uint32_t) {
                 sync();
                 const uint32_t value = dr_latched_ ? latched_dr_ : date_register();
                 // The DR read ends the frozen set, so the usual order is SSR, TR, DR.
                 tr_latched_ = dr_latched_ = false;
                 return value;
             },
         .on_write =
             [this](uint32_t, uint32_t n) {
                 if (icsr_value() & icsr::INITF) {
                     calendar_.year = from_bcd((n & dr::Year) >> 16);
                     calendar_.weekday = dr::WDU.in(n);
                     calendar_.month = from_bcd((n & dr::Month) >> 8);
                     calendar_.day = from_bcd(n & dr::Day);
                 }
             }});
    add({.name = "SSR", .offset = offsetof(R, SSR), .writable = 0, .on_read = [this](uint32_t) {
             sync();
             // SSR holds the finest part of the time, so both the time and the date are frozen to
             // match it.
             tr_latched_ = dr_latched_ = true;
             latched_tr_ = time_register();
             latched_dr_ = date_register();
             return ss_;
         }});
    add({.name = "ICSR",
         .offset = offsetof(R, ICSR),
         .reset_value = 0x00000007,
         .writable = icsr::INIT | icsr::BIN | (7u << 10) | icsr::RSF,
         .on_read = [this](uint32_t) { return icsr_value(); },
         .on_write = [this](uint32_t o, uint32_t n) { write_icsr(o, n); }});
    add({.name = "PRER",
         .offset = offsetof(R, PRER),
         .reset_value = kPrerReset,
         .writable = prer::PREDIV_S | prer::PREDIV_A,
         .on_write = [this](uint32_t o, uint32_t) {
             // The handler runs with the new value already in the register, so refusing the write
             // means putting the old one back.
             if (!(icsr_value() & icsr::INITF)) {
                 reg(offsetof(R, PRER)).value =
                     o; // the prescalers change only in initialisation mode
             }
         }});
    add({.name = "WUTR", .offset = offsetof(R, WUTR), .reset_value = 0x0000FFFF});
    add({.name = "CR", .offset = offsetof(R, CR)});
    add({.name = "PRIVCFGR", .offset = offsetof(R, PRIVCFGR), .writable = 0x0000E00F});
    add({.name = "SECCFGR", .offset = offsetof(R, SECCFGR), .writable = 0x0000E00F});
    // WPR: 0xCA then 0x53 opens the protected registers; anything else closes them.
    add({.name = "WPR", .offset = offsetof(R, WPR), .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, WPR)).value = 0;
             const uint32_t key = n & 0xFF;
             if (key == stm32u5::rtc::WriteKey1) {
                 // The first key sets the step back to 1 even from 2, so the second key has to
                 // follow it again.
                 key_step_ = 1;
             } else if (key_step_ == 1 && key == stm32u5::rtc::WriteKey2) {
                 key_step_ = 2;
             } else {
                 key_step_ = 0;
             }
         }});
    add({.name = "CALR", .offset = offsetof(R, CALR)});
    add({.name = "SHIFTR", .offset = offsetof(R, SHIFTR), .on_write = [this](uint32_t, uint32_t n) {
             // SHIFTR is a command and keeps no value; write_shift() does the work.
             reg(offsetof(R, SHIFTR)).value = 0;
             write_shift(n);
         }});
    add({.name = "TSTR", .offset = offsetof(R, TSTR), .writable = 0});
    add({.name = "TSDR", .offset = offsetof(R, TSDR), .writable = 0});
    add({.name = "TSSSR", .offset = offsetof(R, TSSSR), .writable = 0});
    add({.name = "ALRMAR", .offset = offsetof(R, ALRMAR)});
    add({.name = "ALRMASSR", .offset = offsetof(R, ALRMASSR)});
    add({.name = "ALRMBR", .offset = offsetof(R, ALRMBR)});
    add({.name = "ALRMBSSR", .offset = offsetof(R, ALRMBSSR)});
    add({.name = "SR", .offset = offsetof(R, SR), .writable = 0});
    add({.name = "MISR", .offset = offsetof(R, MISR), .writable = 0});
    add({.name = "SMISR", .offset = offsetof(R, SMISR), .writable = 0});
    add({.name = "SCR", .offset = offsetof(R, SCR), .writable = 0});
    // Gives the reason why a write is refused, or null to let it through. The backup domain check
    // comes first and covers WPR as well, so the keys cannot be entered while it is closed.
    set_write_gate([this](uint32_t offset) -> const char* {
        if (writable_ && !writable_()) {
            return kWithoutDbp;
        }
        return protected_register(offset) && !unlocked() ? "without the RTC WPR keys" : nullptr;
    });
    // Must come after the registers are added, since it resets them and reads PRER back for the
    // subsecond counter.
    backup_reset();
}

// --- Time -------------------------------------------------------------------------------------

uint64_t Rtc::ticks_now() const {
    // Whole seconds and the rest are scaled apart, as nanoseconds * 32768 would overflow 64 bits
    // after about six and a half days. For 1.5 s this gives 32768 + 16384 = 49152. The rate is
    // fixed; clock_hz_ only tells whether the clock runs.
    const uint64_t ns = clock_.nanoseconds();
    return ns / 1'000'000'000 * 32768 + ns % 1'000'000'000 * 32768 / 1'000'000'000;
}

uint32_t Rtc::prediv_s() const {
    return prer::PREDIV_S.in(value(offsetof(R, PRER)));
}
uint32_t Rtc::prediv_a() const {
    return prer::PREDIV_A.in(value(offsetof(R, PRER)));
}

bool Rtc::counting() const {
    // Tests INIT and not INITF, so the counters stop as soon as initialisation is asked for.
    return clock_hz_ && clock_hz_() != 0 && !(value(offsetof(R, ICSR)) & icsr::INIT);
}

// The time gone by is counted by the state found at the previous call, and only then is the state
// read again. A change of INIT therefore acts from the moment of its own sync(). The tick mark
// moves on even while stopped, so stopped time is never made up later.
void Rtc::sync() {
    const uint64_t now = ticks_now();
    if (was_counting_ && now > last_ticks_) {
        count(now - last_ticks_);
    }
    last_ticks_ = now;
    was_counting_ = counting();
}

// With prescalers 127 and 255, ss_ at 255 and no phase, 49152 ticks make 384 steps. The first 256
// of them finish the current second, and the other 128 leave ss_ at 255 - 128 = 127 with one
// second added. Ticks short of a full step stay in async_phase_ for the next call.
void Rtc::count(uint64_t ticks) {
    const uint64_t period = uint64_t(prediv_a()) + 1;
    const uint64_t total = async_phase_ + ticks;
    uint64_t steps = total / period;
    async_phase_ = uint32_t(total % period);
    // ss_ may stand above PREDIV_S after a shift, so the current second is measured by ss_ and not
    // by the reload value.
    if (steps <= ss_) {
        ss_ -= uint32_t(steps);
        return;
    }
    // The synchronous counter passes 0: a second goes by, and it reloads from PREDIV_S.
    const uint64_t reload = uint64_t(prediv_s()) + 1;
    // Reaching 0 takes ss_ steps and the reload takes one more.
    steps -= uint64_t(ss_) + 1;
    add_seconds(1 + steps / reload);
    ss_ = prediv_s() - uint32_t(steps % reload);
}

void Rtc::add_seconds(uint64_t seconds) {
    // The time of day is added up as seconds, and what passes 86400 becomes days: 23:59:59 plus 1
    // gives one day and 00:00:00.
    uint64_t in_day =
        calendar_.hour * 3600ull + calendar_.minute * 60ull + calendar_.second + seconds;
    uint64_t days = in_day / 86400;
    in_day %= 86400;
    calendar_.hour = uint32_t(in_day / 3600);
    calendar_.minute = uint32_t(in_day % 3600 / 60);
    calendar_.second = uint32_t(in_day % 60);
    // Weekdays run from 1 to 7, so the sum is done from 0: day 7 plus one day gives (6 + 1) % 7 +
    // 1 = 1.
    calendar_.weekday = uint32_t((calendar_.weekday - 1 + days) % 7) + 1;
    // Goes day by day so that month lengths and leap years come out right. After year 99 comes
    // year 0.
    for (; days > 0; --days) {
        if (++calendar_.day > days_in_month(calendar_.year, calendar_.month)) {
            calendar_.day = 1;
            if (++calendar_.month > 12) {
                calendar_.month = 1;
                calendar_.year = (calendar_.year + 1) % 100;
            }
        }
    }
}

uint32_t Rtc::time_register() const {
    return bcd(calendar_.hour) << 16 | bcd(calendar_.minute) << 8 | bcd(calendar_.second);
}

uint32_t Rtc::date_register() const {
    // The weekday is a plain number in three bits, while the other fields are BCD. Year 24,
    // weekday 4, month 2, day 29 gives 0x248229.
    return bcd(calendar_.year) << 16 | (calendar_.weekday & 7) << 13 | bcd(calendar_.month) << 8 |
           bcd(calendar_.day);
}

// --- Initialisation, synchronisation, shift ----------------------------------------------------

uint32_t Rtc::visible_value(uint32_t offset) {
    // The stored ICSR lacks the bits that depend on time, so they are computed here too.
    return offset == offsetof(R, ICSR) ? icsr_value() : ChipBlock::visible_value(offset);
}

// INITF, RSF, SHPF and INITS are masked off the stored value and built anew. The call is not a
// pure read: it runs sync() and ends a shift whose time is up.
uint32_t Rtc::icsr_value() {
    sync();
    uint32_t value =
        reg(offsetof(R, ICSR)).value & ~(icsr::INITF | icsr::RSF | icsr::SHPF | icsr::INITS);
    const uint64_t now = ticks_now();
    const bool init = value & icsr::INIT;
    const bool clocked = clock_hz_ && clock_hz_() != 0;
    // Without a clock INITF never rises, so software waiting for it does not get into
    // initialisation mode.
    if (init && clocked && now >= init_requested_at_ + kTicksToInit) {
        value |= icsr::INITF;
    }
    if (shift_pending_ && now >= shift_done_at_) {
        shift_pending_ = false;
    }
    if (shift_pending_) {
        // RSF stays 0 during a shift and in initialisation mode, because the shadow registers are
        // not copied then.
        value |= icsr::SHPF;
    } else if (!init && clocked && now >= synced_after_) {
        value |= icsr::RSF;
    }
    // Year 0 is taken as a calendar that was never set.
    if (calendar_.year != 0) {
        value |= icsr::INITS;
    }
    return value;
}

void Rtc::write_icsr(uint32_t old_value, uint32_t new_value) {
    // The counters run up to now under the state before this write.
    sync();
    const uint64_t now = ticks_now();
    // RSF is not kept in the register; icsr_value() derives it from synced_after_. Writing 1
    // leaves that time as it is.
    reg(offsetof(R, ICSR)).value &= ~icsr::RSF;
    // Writing 0 to RSF clears it until the next copy into the shadow registers.
    if (!(new_value & icsr::RSF)) {
        synced_after_ = now + kTicksToSync;
    }
    const bool entering = (new_value & icsr::INIT) && !(old_value & icsr::INIT);
    const bool leaving = !(new_value & icsr::INIT) && (old_value & icsr::INIT);
    if (entering || leaving) {
        // The counters stop in initialisation mode and restart a fresh second after it; the
        // shadow registers are copied afresh.
        ss_ = prediv_s();
        async_phase_ = 0;
        tr_latched_ = dr_latched_ = false;
    }
    if (entering) {
        init_requested_at_ = now;
    }
    if (leaving) {
        synced_after_ = now + kTicksToSync;
    }
}

// A shift is ignored while another one is pending or while INIT is set.
void Rtc::write_shift(uint32_t value) {
    const uint32_t status = icsr_value();
    if ((status & icsr::SHPF) || (status & icsr::INIT)) {
        return;
    }
    sync();
    // ss_ counts down, so adding to it delays the clock. With ADD1S the two together move it
    // forward: at PREDIV_S 255, SUBFS 64 with ADD1S gives 1 - 64/256 = 0.75 s ahead.
    ss_ += stm32u5::rtc::shiftr::SUBFS.in(value);
    if (value & stm32u5::rtc::shiftr::ADD1S) {
        add_seconds(1);
    }
    ++shifts_;
    const uint64_t now = ticks_now();
    shift_pending_ = true;
    shift_done_at_ = now + kTicksToSync;
    // The copy follows the shift, so RSF returns four ticks from now.
    synced_after_ = shift_done_at_ + kTicksToSync;
}

// --- Board side -------------------------------------------------------------------------------

void Rtc::backup_reset() {
    // The registers go first, as prediv_s() must read the reset prescaler. The write keys are
    // forgotten, so the registers are locked again.
    RegisterBlock::reset();
    calendar_ = Calendar{};
    ss_ = prediv_s();
    async_phase_ = 0;
    key_step_ = 0;
    shift_pending_ = false;
    tr_latched_ = dr_latched_ = false;
    last_ticks_ = ticks_now();
    synced_after_ = last_ticks_ + kTicksToSync;
    was_counting_ = counting();
}

Rtc::Calendar Rtc::calendar() {
    sync();
    return calendar_;
}

uint32_t Rtc::subseconds() {
    sync();
    return ss_;
}

void Rtc::set_calendar(const Calendar& calendar, uint32_t subseconds) {
    // Settles the time up to now first; otherwise those ticks would be added to the new calendar
    // at the next sync().
    sync();
    calendar_ = calendar;
    ss_ = subseconds;
}

void Rtc::save(state_file::Writer& out) {
    // Brings the counters to the moment of saving. The order of the words below is the format and
    // must match load().
    sync();
    for (uint32_t offset : kStoredRegisters) {
        out.u32(value(offset));
    }
    for (uint32_t field : {calendar_.year, calendar_.month, calendar_.day, calendar_.weekday,
                           calendar_.hour, calendar_.minute, calendar_.second, ss_, async_phase_}) {
        out.u32(field);
    }
}

void Rtc::load(state_file::Reader& in) {
    for (uint32_t offset : kStoredRegisters) {
        // Values go straight into the registers, past the write gate and the handlers, so neither
        // keys nor initialisation mode are needed.
        reg(offset).value = in.u32();
    }
    for (uint32_t* field :
         {&calendar_.year, &calendar_.month, &calendar_.day, &calendar_.weekday, &calendar_.hour,
          &calendar_.minute, &calendar_.second, &ss_, &async_phase_}) {
        *field = in.u32();
    }
    reg(offsetof(R, ICSR)).value &= ~icsr::RSF;
    // Counting resumes from now, so the time between saving and loading is not added.
    last_ticks_ = ticks_now();
    synced_after_ = last_ticks_ + kTicksToSync;
    was_counting_ = counting();
}

} // namespace sim
