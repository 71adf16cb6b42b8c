// PWR: voltage scaling and the boosters, supply monitors, backup-domain write protection, wake-up
// flags and the stand-by pull configuration of the ports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "stm32u5/pwr.h"

namespace sim {

class Pwr : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kVoltageSettleUs = 20;

    explicit Pwr(Clock& clock);

    // PWR DBPR.DBP: the backup domain (RCC BDCR, RTC, TAMP) may be written.
    bool backup_writable() const { return value(offsetof(stm32u5::pwr::Registers, DBPR)) & 1u; }
    // The core voltage range 1..4 in force.
    int voltage_range() const;
    // Wake-up sources that fired before this boot (set by the board or a test).
    void set_wakeup_flags(uint32_t flags) {
        reg(offsetof(stm32u5::pwr::Registers, WUSR)).value = flags & 0xFF;
    }

    // Faults: the EPOD booster (BOOSTRDY) or the USB booster (USBBOOSTRDY) never gets ready.
    void booster_never_ready() { booster_never_ready_ = true; }
    void usb_booster_never_ready() { usb_booster_never_ready_ = true; }

  private:
    void settle_core_voltage();
    void update_usb_booster();

    Clock& clock_;
    Clock::EventId vos_event_ = 0;
    Clock::EventId usb_boost_event_ = 0;
    bool booster_never_ready_ = false;
    bool usb_booster_never_ready_ = false;
};

} // namespace sim
