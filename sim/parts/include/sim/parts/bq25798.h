// The BQ25798 charger as an I2C target (7-bit address 0x6B), with a small physical model
// behind its registers: an input source, one Li-ion cell and the charge cycle (pre-charge,
// fast charge, taper, top-off, termination) over device time. Register values, their
// defaults and the ADC scales follow the chip's data sheet for a one-cell board.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/board_option.h"

namespace sim::parts {

inline constexpr uint8_t kBq25798Address = 0x6B;

// What is plugged into the USB port, as the charger sees it on VBUS.
struct ChargerInput {
    uint32_t voltage_mv = 0; // 0: nothing plugged in
    uint32_t current_ma = 0; // what the source can give
};

struct ChargerBattery {
    bool present = true;
    double charge = 0.5; // state of charge, 0..1
    uint32_t capacity_mah = 3000;
    double temperature_c = 25.0; // the cell, seen through the TS divider
};

struct Bq25798Faults {
    bool nack = false;       // the chip answers no address
    uint16_t fault_bits = 0; // forced into 0x20 (low byte) and 0x21 (high byte)
};

struct Bq25798Options {
    ChargerInput input;
    ChargerBattery battery;
    Bq25798Faults faults;
    uint8_t part_information = 0x19; // register 0x48: part 3, revision 1
    double die_temperature_c = 30.0;
    uint32_t system_load_ma = 150; // drawn by the rest of the board from VSYS
};

// The charger's and the battery's board options; they set the board's Bq25798Options.
BoardOptionList bq25798_options();

class Bq25798 {
  public:
    // The INT pin: level false while the chip pulls it low (256 us per flag event).
    using IntLine = std::function<void(bool level)>;
    // The ship-FET control field was written: 1 shutdown, 2 ship mode, 3 system power reset.
    using PowerSwitch = std::function<void(uint8_t mode)>;
    static constexpr uint8_t kPowerShutdown = 1;
    static constexpr uint8_t kPowerShipMode = 2;
    static constexpr uint8_t kPowerReset = 3;
    // How long INT stays low for one flag event.
    static constexpr uint64_t kIntPulseNs = 256'000;

    explicit Bq25798(const Bq25798Options& options = {}) { power_up(options); }
    // The chip as it comes up with `options`: registers at their defaults, no flag raised.
    void power_up(const Bq25798Options& options);

    void on_int(IntLine line) { int_line_ = std::move(line); }
    void on_power_switch(PowerSwitch handler) { power_switch_ = std::move(handler); }

    // I2C target side, one byte at a time. A write's first byte is the register pointer;
    // reads continue from the pointer; both advance it.
    bool address(uint8_t address7, bool read);
    bool write(uint8_t byte);
    uint8_t read();
    void stop() {}

    // Runs the physical model up to `now_ns` of device time.
    void advance(uint64_t now_ns);

    void set_input(ChargerInput input);
    void set_battery_present(bool present);
    void set_die_temperature(double celsius) { options_.die_temperature_c = celsius; }

    // For tests and the board log.
    uint8_t reg(uint8_t address) const { return regs_.at(address); }
    uint16_t reg16(uint8_t address) const;
    const ChargerBattery& battery() const { return options_.battery; }
    int32_t battery_current_ma() const { return ibat_ma_; }
    uint32_t battery_voltage_mv() const;
    uint8_t charge_status() const { return (regs_[0x1C] >> 5) & 7; }

  private:
    static constexpr size_t kRegisters = 0x49;

    void reset_registers();
    void write_register(uint8_t address, uint8_t value);
    void step(double seconds);
    void update_status();
    void update_adc();
    void raise_flags(uint32_t flags);
    uint32_t vreg_mv() const { return reg16(0x01) * 10; }
    uint32_t ichg_ma() const { return (reg16(0x03) & 0x1FF) * 10; }
    uint32_t iindpm_ma() const { return (reg16(0x06) & 0x1FF) * 10; }
    bool input_good() const;
    double open_circuit_mv() const;
    void put16(uint8_t address, uint16_t value);

    Bq25798Options options_;
    std::array<uint8_t, kRegisters> regs_{};
    uint8_t pointer_ = 0;
    bool pointer_set_ = false;
    uint64_t now_ns_ = 0;
    uint64_t int_release_ns_ = 0;
    bool int_low_ = false;
    int32_t ibat_ma_ = 0; // positive while charging
    uint32_t ibus_ma_ = 0;
    bool terminated_ = false;
    double topoff_left_s_ = 0.0;
    uint8_t phase_ = 0; // the charge status field
    IntLine int_line_;
    PowerSwitch power_switch_;
};

} // namespace sim::parts
