/*
 * Simulates a battery charger chip as a register map behind an I2C address, with a cell model and
 * an INT line. Bus bytes move an auto-incrementing register pointer, and written bytes take effect
 * as they are stored. As simulated time advances, each step works out the cell and input currents
 * from limits held in the registers, then the status, flag and ADC registers are derived from the
 * result. Status changes are found by comparing against what the register array already holds.
 * Power-up comes first, since it loads the options and register defaults.
 */
#include "sim/parts/bq25798.h"

#include <algorithm>
#include <cmath>

namespace sim::parts {

namespace {

// Register defaults of a one-cell board (PROG pin), by address.
constexpr std::pair<uint8_t, uint8_t> kDefaults[] = {
    {0x00, 0x04},               // VSYSMIN 3.5 V
    {0x01, 0x01}, {0x02, 0xA4}, // VREG 4.2 V
    {0x03, 0x00}, {0x04, 0x64}, // ICHG 1 A
    {0x05, 0x24},               // VINDPM 3.6 V
    {0x06, 0x01}, {0x07, 0x2C}, // IINDPM 3 A
    {0x08, 0xC3},               // VBAT_LOWV 71.4 % of VREG, IPRECHG 120 mA
    {0x09, 0x05},               // ITERM 200 mA
    {0x0A, 0x23},               // VRECHG 200 mV below VREG
    {0x0E, 0x3D},               // timers on, top-off timer off
    {0x0F, 0xA2},               // EN_CHG, EN_TERM
    {0x10, 0x85},               // watchdog 40 s
    {0x11, 0x40},               // automatic input detection
    {0x14, 0x16}, {0x17, 0x7A}, {0x18, 0x54}, {0x2E, 0x30}, // ADC off, 15-bit
};

// Open-circuit voltage of the cell (mV) at 0, 5, ... 100 % charge.
constexpr double kOpenCircuit[] = {2900, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
                                   3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4190};
// At 1000 mA into the cell the terminals read 120 mV above the open-circuit voltage. The same
// figure decides when constant current gives way to constant voltage.
constexpr double kCellResistanceOhm = 0.12;
constexpr double kConverterEfficiency = 0.9;
constexpr double kStepSeconds = 0.1;

// Status bits (of the flags word) that raise their flag when they change.
constexpr uint32_t kFlagVbusPresent = 1u << 0;
constexpr uint32_t kFlagPowerGood = 1u << 3;
constexpr uint32_t kFlagVbatPresent = 1u << 9;
constexpr uint32_t kFlagVbusStatus = 1u << 12;
constexpr uint32_t kFlagChargeStatus = 1u << 15;

constexpr uint8_t kChargeNot = 0;
constexpr uint8_t kChargeTrickle = 1;
constexpr uint8_t kChargePre = 2;
constexpr uint8_t kChargeFast = 3;
constexpr uint8_t kChargeTaper = 4;
constexpr uint8_t kChargeTopOff = 6;
constexpr uint8_t kChargeDone = 7;

constexpr uint8_t kVbusStatNone = 0;
constexpr uint8_t kVbusStatDirect = 11;

} // namespace

// The simulated clock and the callbacks survive a power-up; the charge cycle and all registers
// start again.
void Bq25798::power_up(const Bq25798Options& options) {
    options_ = options;
    regs_ = {};
    pointer_ = 0;
    pointer_set_ = false;
    ibat_ma_ = 0;
    ibus_ma_ = 0;
    terminated_ = false;
    topoff_left_s_ = 0.0;
    phase_ = kChargeNot;
    reset_registers();
    // The first status is the power-on state, not a change: no flag, no pulse on INT.
    const bool was_low = int_low_;
    IntLine line = std::move(int_line_);
    update_status();
    // Against zeroed registers, a fitted battery or a good input looks like a change to
    // update_status, so the flags it latched are wiped here.
    for (uint8_t a = 0x22; a <= 0x25; a++) {
        regs_[a] = 0;
    }
    int_low_ = false;
    int_line_ = std::move(line);
    // A pulse cut short by the power-up still owes its listener the rising edge.
    if (was_low && int_line_) {
        int_line_(true);
    }
}

// Clears 0x00 to 0x1A and 0x28 to 0x2F before loading the defaults. Status, fault, flag and ADC
// registers keep their contents, so a reset commanded over the bus loses no latched flag and
// leaves update_status a valid status to compare with.
void Bq25798::reset_registers() {
    std::fill(regs_.begin(), regs_.begin() + 0x1B, 0);
    std::fill(regs_.begin() + 0x28, regs_.begin() + 0x30, 0);
    for (const auto& [address, value] : kDefaults) {
        regs_[address] = value;
    }
    regs_[0x48] = options_.part_information;
}

// The high byte sits at the lower address: the defaults 0x00 and 0x64 at 0x03 and 0x04 read as
// 100.
uint16_t Bq25798::reg16(uint8_t address) const {
    return uint16_t(regs_.at(address) << 8 | regs_.at(address + 1));
}

void Bq25798::put16(uint8_t address, uint16_t value) {
    regs_[address] = uint8_t(value >> 8);
    regs_[address + 1] = uint8_t(value);
}

// Addressing for a write makes the next byte a register pointer. Addressing for a read leaves the
// pointer alone, so a host can write the pointer and then read from that register on.
bool Bq25798::address(uint8_t address7, bool read) {
    if (options_.faults.nack || address7 != kBq25798Address) {
        return false;
    }
    if (!read) {
        pointer_set_ = false;
    }
    return true;
}

// The first byte sets the pointer and later ones are data for consecutive registers: 0x03, 0x00,
// 0xC8 stores 0x00C8 across 0x03 and 0x04. False means the byte is not acknowledged, as happens
// beyond the last register.
bool Bq25798::write(uint8_t byte) {
    if (!pointer_set_) {
        pointer_ = byte;
        pointer_set_ = true;
        return pointer_ < kRegisters;
    }
    if (pointer_ >= kRegisters) {
        return false;
    }
    write_register(pointer_++, byte);
    return true;
}

uint8_t Bq25798::read() {
    if (pointer_ >= kRegisters) {
        return 0;
    }
    const uint8_t address = pointer_++;
    // Taken before the clear below, so the host still receives the flags it is clearing.
    const uint8_t value = regs_[address];
    if (address >= 0x22 && address <= 0x25) {
        regs_[address] = 0; // flags clear on read
    }
    return value;
}

void Bq25798::write_register(uint8_t address, uint8_t value) {
    // Status, fault, flag, ADC and part information registers are read-only.
    const bool read_only = (address >= 0x1B && address <= 0x25) ||
                           (address >= 0x31 && address <= 0x46) || address == 0x48;
    // The byte is dropped, but write still acknowledges it and moves the pointer on.
    if (read_only) {
        return;
    }
    // Bit 6 asks for a register reset. The written byte itself is not stored: 0x45 leaves the
    // default 0x05 here.
    if (address == 0x09 && (value & 0x40)) {
        reset_registers();
        update_status();
        return;
    }
    if (address == 0x10) {
        value &= uint8_t(~0x08); // the watchdog reset bit reads back 0
    }
    regs_[address] = value;
    if (address == 0x0F || address == 0x01 || address == 0x02) {
        terminated_ = false; // a new target voltage or a charge enable starts a new cycle
    }
    // Bits 2..1 select a power switch action. Writing 0x46 passes mode 3 to the callback and
    // leaves 0x40 in the register, while modes 1 and 2 stay readable.
    if (address == 0x11) {
        const uint8_t mode = (value >> 1) & 3;
        if (mode != 0) {
            if (mode == 3) {
                regs_[0x11] = uint8_t(value & ~0x06); // the reset pulse ends, the field clears
            }
            if (power_switch_) {
                power_switch_(mode);
            }
        }
    }
    update_status();
}

// The charge model, the status bits and the ADC all use this one test, so they agree on whether
// the input counts.
bool Bq25798::input_good() const {
    return options_.input.voltage_mv >= 3600 && options_.input.current_ma > 0;
}

// Interpolates linearly between the 5 % table points. A charge of 0.52 gives position 10.4, so
// 3755 + 46 x 0.4 = 3773.4 mV.
double Bq25798::open_circuit_mv() const {
    const double at = std::clamp(options_.battery.charge, 0.0, 1.0) * 20.0;
    const auto low = size_t(std::floor(at));
    // A full cell sits on the last entry and has no upper neighbour to interpolate towards.
    if (low >= 20) {
        return kOpenCircuit[20];
    }
    return kOpenCircuit[low] + (kOpenCircuit[low + 1] - kOpenCircuit[low]) * (at - double(low));
}

// The current is signed, so charging lifts the terminal voltage and discharging lowers it: 3755 mV
// at rest reads 3875 mV at 1000 mA.
uint32_t Bq25798::battery_voltage_mv() const {
    if (!options_.battery.present) {
        return 0;
    }
    return uint32_t(std::lround(open_circuit_mv() + ibat_ma_ * kCellResistanceOhm));
}

// A new input starts a new charge cycle. The currents stay those of the last step until advance
// runs again.
void Bq25798::set_input(ChargerInput input) {
    options_.input = input;
    terminated_ = false;
    update_status();
}

void Bq25798::set_battery_present(bool present) {
    options_.battery.present = present;
    update_status();
}

void Bq25798::advance(uint64_t now_ns) {
    while (now_ns_ < now_ns) {
        uint64_t next = std::min(now_ns, now_ns_ + uint64_t(kStepSeconds * 1e9));
        // Cutting the step at the end of the pulse raises INT on time instead of up to 100 ms
        // late. The test against now_ns_ keeps the step from having no length.
        if (int_low_ && int_release_ns_ > now_ns_ && int_release_ns_ < next) {
            next = int_release_ns_;
        }
        step(double(next - now_ns_) / 1e9);
        now_ns_ = next;
        // INT is released before the status update, so a change found in this same step can start
        // a new pulse.
        if (int_low_ && now_ns_ >= int_release_ns_) {
            int_low_ = false;
            if (int_line_) {
                int_line_(true);
            }
        }
        update_status();
    }
}

// One step of the charge cycle: the current the cell takes, and the charge it gains or loses.
void Bq25798::step(double seconds) {
    ChargerBattery& cell = options_.battery;
    const bool enabled = (regs_[0x0F] & 0x20) != 0;
    const double load_ma = options_.system_load_ma;
    ibat_ma_ = 0;
    ibus_ma_ = 0;
    phase_ = kChargeNot;
    // Without a good input the cell, if fitted, carries the whole system load, shown as a negative
    // current.
    if (!input_good()) {
        if (cell.present) {
            ibat_ma_ = -int32_t(load_ma);
        }
    } else {
        const double vbus = options_.input.voltage_mv;
        const double input_ma = std::min<double>(iindpm_ma(), options_.input.current_ma);
        // With 5000 mV and 3000 mA allowed, 15000 mW goes in and 13500 mW is left after conversion
        // losses.
        const double power_mw = vbus * input_ma / 1000.0 * kConverterEfficiency;
        const double vsys = std::max<double>(3500.0, cell.present ? open_circuit_mv() : 0.0);
        // The system load is served first. A load beyond the budget leaves nothing for the cell,
        // not a negative charge power.
        const double spare_mw = std::max(0.0, power_mw - vsys * load_ma / 1000.0);
        double charge_ma = 0.0;
        if (cell.present && enabled && !terminated_) {
            const double ocv = open_circuit_mv();
            // The top two bits pick the precharge threshold: 0xC3 selects 0.714, which is 2998.8
            // mV for a 4200 mV target.
            const double lowv = vreg_mv() * std::array{0.15, 0.622, 0.667, 0.714}[regs_[0x08] >> 6];
            // The current that would bring the terminals exactly to the target. At 4020 mV open
            // circuit and a 4200 mV target it is 1500 mA, so a 1000 mA setting stays in fast
            // charge; at 4094 mV it is about 883 mA and the charge tapers.
            const double room_ma = (vreg_mv() - ocv) / kCellResistanceOhm;
            const double iterm = (regs_[0x09] & 0x1F) * 40.0;
            const double input_limit = spare_mw * 1000.0 / std::max(ocv, 1.0);
            if (ocv < 2200.0) {
                phase_ = kChargeTrickle;
                charge_ma = 100.0;
            } else if (ocv < lowv) {
                phase_ = kChargePre;
                charge_ma = (regs_[0x08] & 0x3F) * 40.0;
            } else if (room_ma > ichg_ma()) {
                phase_ = kChargeFast;
                charge_ma = ichg_ma();
            } else if (room_ma > iterm) {
                phase_ = kChargeTaper;
                charge_ma = room_ma;
            } else if (const uint8_t topoff = regs_[0x0E] >> 6; topoff != 0) {
                // A spent timer means top-off is only now starting. Field values 1, 2 and 3 load
                // 15, 30 and 45 minutes.
                if (topoff_left_s_ <= 0.0) {
                    topoff_left_s_ = topoff * 15 * 60.0;
                }
                phase_ = kChargeTopOff;
                charge_ma = std::max(room_ma, 0.0);
                topoff_left_s_ -= seconds;
                if (topoff_left_s_ <= 0.0) {
                    terminated_ = true;
                }
            } else {
                terminated_ = true;
            }
            // This first cap uses the open-circuit voltage to estimate the terminal voltage; the
            // second one can only lower the current further.
            charge_ma = std::min(charge_ma, input_limit);
            // The input current regulation (IINDPM) holds VBUS's current at the limit: the
            // cell takes what is left at its terminal voltage.
            const double cell_mv = ocv + charge_ma * kCellResistanceOhm;
            charge_ma = std::min(charge_ma, spare_mw * 1000.0 / cell_mv);
        }
        if (terminated_) {
            phase_ = kChargeDone;
            // Recharge once the cell has sagged below the threshold.
            const double vrechg = (regs_[0x0A] & 0x0F) * 50.0 + 50.0;
            // The default 0x23 gives 3 x 50 + 50 = 200 mV, so a 4200 mV cell recharges below 4000
            // mV. Charging resumes on the next step.
            if (cell.present && open_circuit_mv() < vreg_mv() - vrechg) {
                terminated_ = false;
            }
        }
        ibat_ma_ = int32_t(std::lround(charge_ma));
        // Works back from output to input power. It needs ibat_ma_ already set, because the
        // terminal voltage depends on it. With no load, 1000 mA at 3875 mV draws 861 mA from 5000
        // mV.
        const double out_mw = vsys * load_ma / 1000.0 + battery_voltage_mv() * charge_ma / 1000.0;
        ibus_ma_ = uint32_t(std::lround(out_mw * 1000.0 / kConverterEfficiency / vbus));
    }
    if (cell.present && cell.capacity_mah > 0) {
        // Milliamps times hours over capacity: 1000 mA for 36 s adds 10 mAh, or 0.01 of a 1000 mAh
        // cell. A zero capacity freezes the charge instead of dividing by zero.
        cell.charge += ibat_ma_ * seconds / 3600.0 / cell.capacity_mah;
        cell.charge = std::clamp(cell.charge, 0.0, 1.0);
    }
}

void Bq25798::update_status() {
    const bool vbus = input_good();
    const bool battery = options_.battery.present;
    const uint32_t before =
        uint32_t(regs_[0x1B]) | uint32_t(regs_[0x1C]) << 8 | uint32_t(regs_[0x1D]) << 16;
    regs_[0x1B] = uint8_t((vbus ? 0x01 : 0) | (vbus ? 0x08 : 0));
    // phase_ still holds the last step's result when the input has just gone, so it is masked
    // here.
    const uint8_t phase = vbus ? phase_ : kChargeNot;
    const uint8_t vbus_stat = vbus ? kVbusStatDirect : kVbusStatNone;
    regs_[0x1C] = uint8_t(phase << 5 | vbus_stat << 1);
    regs_[0x1D] = uint8_t(battery ? 0x01 : 0);
    const uint16_t faults = options_.faults.fault_bits;
    regs_[0x20] = uint8_t(faults);
    regs_[0x21] = uint8_t(faults >> 8);
    const uint32_t after =
        uint32_t(regs_[0x1B]) | uint32_t(regs_[0x1C]) << 8 | uint32_t(regs_[0x1D]) << 16;
    // Register 0x1C occupies bits 8 to 15 of this word, so 0xE000 is the charge phase and 0x1E00
    // the VBUS status. Fault bits are outside it and raise no flag.
    const uint32_t changed = before ^ after;
    uint32_t flags = 0;
    if (changed & 0x01) {
        flags |= kFlagVbusPresent;
    }
    if (changed & 0x08) {
        flags |= kFlagPowerGood;
    }
    if (changed & 0xE000) {
        flags |= kFlagChargeStatus;
    }
    if (changed & 0x1E00) {
        flags |= kFlagVbusStatus;
    }
    if (changed & 0x010000) {
        flags |= kFlagVbatPresent;
    }
    raise_flags(flags);
    update_adc();
}

// Latches flags until the host reads them. A set mask bit in 0x28 to 0x2B stops the INT pulse but
// not the latching.
void Bq25798::raise_flags(uint32_t flags) {
    if (flags == 0) {
        return;
    }
    uint32_t unmasked = 0;
    for (uint8_t i = 0; i < 4; i++) {
        const auto bits = uint8_t(flags >> (8 * i));
        regs_[0x22 + i] |= bits;
        unmasked |= uint32_t(bits & ~regs_[0x28 + i]) << (8 * i);
    }
    // A flag raised during a pulse neither restarts nor lengthens it.
    if (unmasked != 0 && !int_low_) {
        int_low_ = true;
        int_release_ns_ = now_ns_ + kIntPulseNs;
        if (int_line_) {
            int_line_(false);
        }
    }
}

void Bq25798::update_adc() {
    // With the ADC off, the result registers keep their last readings.
    if (!(regs_[0x2E] & 0x80)) {
        return;
    }
    const bool vbus = input_good();
    const uint32_t vbat = battery_voltage_mv();
    const uint32_t vsys = vbus ? std::max<uint32_t>(3500, vbat) : vbat;
    put16(0x31, uint16_t(ibus_ma_));
    // Discharge is stored in two's complement: -500 mA becomes 0xFE0C.
    put16(0x33, uint16_t(int16_t(ibat_ma_)));
    put16(0x35, uint16_t(vbus ? options_.input.voltage_mv : 0));
    put16(0x37, uint16_t(vbus ? options_.input.voltage_mv : 0));
    put16(0x39, 0);
    put16(0x3B, uint16_t(vbat));
    put16(0x3D, uint16_t(vsys));
    // The TS pin on a 10 kOhm NTC divider: about 56 % of REGN at 25 C, falling as it warms.
    const double ts_pct =
        std::clamp(56.0 - 0.6 * (options_.battery.temperature_c - 25.0), 0.0, 100.0);
    put16(0x3F, uint16_t(std::lround(ts_pct / 0.0976563)));
    // The die temperature in two's complement, 0.5 C per count.
    put16(0x41, uint16_t(int16_t(std::lround(options_.die_temperature_c * 2.0))));
}

} // namespace sim::parts
