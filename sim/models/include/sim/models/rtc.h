// RTC: the calendar in BCD with its asynchronous and synchronous prescalers, the sub-second
// counter, the shift register, initialisation mode (INIT/INITF), shadow-register
// synchronisation (RSF) and write protection, all on virtual time from the RTC clock. The
// calendar lives in the backup domain: it survives a system reset and is cleared by a
// backup-domain reset.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "sim/models/state_file.h"

namespace sim {

class Rtc : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;

    struct Calendar {
        uint32_t year = 0; // 0..99, from 2000
        uint32_t month = 1;
        uint32_t day = 1;
        uint32_t weekday = 1; // 1 = Monday .. 7 = Sunday
        uint32_t hour = 0;
        uint32_t minute = 0;
        uint32_t second = 0;
        bool operator==(const Calendar&) const = default;
    };

    // `clock_hz` is the RTC clock the RCC delivers now (0: stopped); `writable` is PWR DBP.
    Rtc(Clock& clock, std::function<uint32_t()> clock_hz, std::function<bool()> writable);

    // Brings the counters up to now; the RCC calls it when the RTC clock starts or stops.
    void sync();
    // Backup-domain reset.
    void backup_reset();

    Calendar calendar();
    uint32_t subseconds(); // the synchronous prescaler counter
    void set_calendar(const Calendar& calendar, uint32_t subseconds);

    void save(state_file::Writer& out);
    void load(state_file::Reader& in);

    uint32_t shifts() const { return shifts_; }

  protected:
    uint32_t visible_value(uint32_t offset) override;

  private:
    uint64_t ticks_now() const;
    bool counting() const;
    bool unlocked() const { return key_step_ == 2; }
    void count(uint64_t ticks);
    void add_seconds(uint64_t seconds);
    uint32_t time_register() const;
    uint32_t date_register() const;
    uint32_t icsr_value();
    void write_icsr(uint32_t old_value, uint32_t new_value);
    void write_shift(uint32_t value);
    uint32_t prediv_s() const;
    uint32_t prediv_a() const;

    Clock& clock_;
    std::function<uint32_t()> clock_hz_;
    std::function<bool()> writable_;

    Calendar calendar_;
    uint32_t ss_ = 0xFF;
    uint32_t async_phase_ = 0; // RTC clock ticks into the current prescaler period
    uint64_t last_ticks_ = 0;
    bool was_counting_ = false;

    int key_step_ = 0;
    uint64_t init_requested_at_ = 0;
    uint64_t synced_after_ = 0; // RSF sets once the tick count reaches this
    uint64_t shift_done_at_ = 0;
    bool shift_pending_ = false;
    // Reading SSR freezes TR and DR, reading TR freezes DR, until DR is read.
    bool tr_latched_ = false;
    bool dr_latched_ = false;
    uint32_t latched_tr_ = 0;
    uint32_t latched_dr_ = 0;
    uint32_t shifts_ = 0;
};

} // namespace sim
