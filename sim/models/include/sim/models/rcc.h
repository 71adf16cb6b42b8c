// RCC: oscillators, PLL1, the system clock switch and prescalers, peripheral clock enables and
// resets, kernel clock selections, and the backup-domain control register. The core clock of
// the simulated CPU follows the configured tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/board_option.h"
#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "sim/models/state_file.h"
#include "stm32u5/rcc.h"

namespace sim {

struct OscillatorTimes {
    uint32_t hse_startup_us = 2000;    // 16 MHz crystal
    uint32_t lse_startup_us = 2000000; // 32.768 kHz crystal, low drive
    uint32_t hsi_startup_us = 4;
    uint32_t hsi48_startup_us = 5;
    uint32_t msi_startup_us = 5;
    uint32_t pll_lock_us = 40;
};

// The crystals fitted around the chip, and the oscillators' start-up times.
struct RccOptions {
    uint32_t hse_hz = 16'000'000; // 0: no crystal, the HSE never becomes ready
    bool lse_fitted = true;       // the 32.768 kHz crystal
    OscillatorTimes oscillator_times;
};

class Rcc : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    // The reset flags after power-on: brown-out (power) and pin reset.
    static constexpr uint32_t kPowerOnResetFlags =
        stm32u5::rcc::csr::PINRSTF | stm32u5::rcc::csr::BORRSTF;

    Rcc(Clock& clock, const RccOptions& options);

    // Frequencies of the tree as it runs now (0 for a source that is not running).
    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk_hz(int apb) const;     // APB1, APB2 or APB3
    uint32_t pll1_hz(char output) const; // 'P', 'Q' or 'R'
    uint32_t hse_hz() const;             // the crystal's frequency once HSERDY, else 0
    bool hsi48_ready() const;
    bool lse_ready() const;
    // The RTC's clock: the LSE when it is selected, enabled and running.
    uint32_t rtc_clock_hz() const;

    // Peripheral clocks and resets, by register offset and bit.
    bool clock_enabled(uint32_t enr_offset, uint32_t bit) const;
    // The same as a check that costs one load, for the gates read on every access.
    std::function<bool()> clock_gate(uint32_t enr_offset, uint32_t bit);
    // `reset` runs when the peripheral's reset bit is set.
    void on_peripheral_reset(uint32_t rstr_offset, uint32_t bit, std::function<void()> reset);

    // Backup domain: BDCR obeys PWR DBPR.DBP; a BDRST resets the listeners (RTC, TAMP).
    void set_backup_writable(std::function<bool()> writable) {
        backup_writable_ = std::move(writable);
    }
    void on_backup_domain_reset(std::function<void()> reset) {
        backup_listeners_.push_back(std::move(reset));
    }
    // `changed` runs after anything that may start or stop the RTC's clock.
    void on_rtc_clock_change(std::function<void()> changed) {
        rtc_clock_listeners_.push_back(std::move(changed));
    }
    void save_backup_domain(state_file::Writer& out) const;
    void load_backup_domain(state_file::Reader& in);

    // Called with the new core clock whenever it changes (limits of voltage and latency).
    void on_core_clock(std::function<void(uint32_t hz)> check) {
        core_clock_check_ = std::move(check);
    }
    // How the model raises NMI (clock security) on the core.
    void set_exception_raiser(std::function<void(uint32_t exception)> raise) {
        raise_exception_ = std::move(raise);
    }

    // The crystals on the board (an HSE of 0 Hz: none fitted). Fitted before the backup
    // domain is loaded; without them neither oscillator ever becomes ready.
    void fit_crystals(uint32_t hse_hz, bool lse_fitted);
    // The board options of the crystals.
    static BoardOptionList options();

    // RCC_CSR's reset flags: what reset the device since they were last cleared (RMVF). They
    // survive every reset but a power-on, which sets BOR and pin.
    uint32_t reset_flags() const;
    void set_reset_flags(uint32_t flags);
    // The reset that ends this boot is of this kind (CSR flag); a system reset request unless
    // noted otherwise.
    void note_reset_cause(uint32_t flag) { reset_cause_ = flag; }
    // The flags the next boot starts with: an internal reset drives the NRST pin too, and a
    // boot that ends without a reset is followed by a pin reset.
    uint32_t next_boot_reset_flags(bool ended_by_reset) const;

    // Board events: the crystal stops.
    void fail_hse();
    void fail_lse();

  private:
    struct Oscillator {
        uint32_t on;
        uint32_t ready;
        uint32_t startup_us;
        bool fitted;
        Clock::EventId event = 0;
    };

    void write_cr(uint32_t old_value, uint32_t new_value);
    void write_bdcr(uint32_t old_value, uint32_t new_value);
    void update_bdcr(uint32_t old_value, uint32_t new_value);
    void start(Oscillator& osc);
    void stop(Oscillator& osc, uint32_t& cr);
    bool source_in_use(uint32_t on_bit) const;
    void update_pll1();
    void check_pll1_input();
    void update_system_clock();
    void start_lse();
    void backup_domain_reset();
    void rtc_clock_changed();
    uint32_t msis_hz() const;
    uint32_t pll1_input_hz() const;
    uint32_t& cr();
    uint32_t& bdcr();
    uint32_t cr_value() const { return value(offsetof(stm32u5::rcc::Registers, CR)); }

    Clock& clock_;
    RccOptions options_;
    std::array<Oscillator, 6> oscillators_;
    Clock::EventId pll1_event_ = 0;
    Clock::EventId lse_event_ = 0;
    uint32_t core_hz_ = 0;
    uint32_t hse_hz_ = 0;
    bool lse_fitted_ = false;
    std::function<bool()> backup_writable_;
    std::vector<std::function<void()>> backup_listeners_;
    std::vector<std::function<void()>> rtc_clock_listeners_;
    std::function<void(uint32_t)> core_clock_check_;
    std::function<void(uint32_t)> raise_exception_;
    struct ResetHook {
        uint32_t offset;
        uint32_t bit;
        std::function<void()> reset;
    };
    std::vector<ResetHook> reset_hooks_;
    uint32_t reset_cause_ = 0;
};

} // namespace sim
