// The charger part as the I2C bus sees it: register pointer and auto-increment, read-only and
// clear-on-read registers, the register reset, the interrupt pulse on an unmasked change,
// the ship-FET field, and the charge cycle moving the status and ADC words over device time.
#include "sim/parts/bq25798.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::parts::Bq25798;
using sim::parts::Bq25798Options;

constexpr uint64_t kSecond = 1'000'000'000;

void write(Bq25798& chip, uint8_t reg, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(chip.address(0x6B, false));
    ASSERT_TRUE(chip.write(reg));
    for (uint8_t b : bytes) {
        ASSERT_TRUE(chip.write(b));
    }
    chip.stop();
}

std::vector<uint8_t> read(Bq25798& chip, uint8_t reg, size_t count) {
    EXPECT_TRUE(chip.address(0x6B, false));
    EXPECT_TRUE(chip.write(reg));
    EXPECT_TRUE(chip.address(0x6B, true));
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; i++) {
        bytes.push_back(chip.read());
    }
    chip.stop();
    return bytes;
}

uint16_t word(Bq25798& chip, uint8_t reg) {
    const auto b = read(chip, reg, 2);
    return uint16_t(b[0] << 8 | b[1]);
}

Bq25798Options plugged(double charge, uint32_t mv = 5000, uint32_t ma = 3000) {
    Bq25798Options o;
    o.battery.charge = charge;
    o.input = {mv, ma};
    return o;
}

TEST(Bq25798Model, AnswersOnlyItsAddressAndNotWhenBroken) {
    Bq25798 chip;
    EXPECT_TRUE(chip.address(0x6B, false));
    EXPECT_FALSE(chip.address(0x6A, false));
    Bq25798Options o;
    o.faults.nack = true;
    Bq25798 broken(o);
    EXPECT_FALSE(broken.address(0x6B, false));
}

TEST(Bq25798Model, PartInformationAndSixteenBitRegistersMostSignificantFirst) {
    Bq25798 chip;
    EXPECT_EQ(read(chip, 0x48, 1)[0], 0x19);
    EXPECT_EQ(word(chip, 0x01), 420); // 4.2 V in 10 mV
    write(chip, 0x06, {0x01, 0x4A});  // 3300 mA
    EXPECT_EQ(word(chip, 0x06), 330);
    EXPECT_EQ(chip.reg(0x06), 0x01);
    EXPECT_EQ(chip.reg(0x07), 0x4A);
}

TEST(Bq25798Model, StatusIsReadOnlyAndRegisterResetRestoresDefaults) {
    Bq25798 chip(plugged(0.5));
    const uint8_t status = chip.reg(0x1B);
    write(chip, 0x1B, {0x00});
    EXPECT_EQ(chip.reg(0x1B), status);
    write(chip, 0x03, {0x00, 0x96}); // 1500 mA
    write(chip, 0x28, {0xFE});
    write(chip, 0x09, {0x40});
    EXPECT_EQ(word(chip, 0x03), 100); // back to 1 A
    EXPECT_EQ(chip.reg(0x28), 0x00);
    EXPECT_EQ(chip.reg(0x09) & 0x40, 0); // the reset bit clears itself
}

TEST(Bq25798Model, PluggingInRaisesTheFlagPulsesIntAndTheFlagClearsOnRead) {
    Bq25798 chip(Bq25798Options{});
    std::vector<bool> levels;
    chip.on_int([&](bool level) { levels.push_back(level); });
    write(chip, 0x28, {0xFE, 0xFF, 0xFF, 0xFF}); // only the VBUS-present change unmasked
    EXPECT_EQ(chip.reg(0x1B) & 1, 0);
    chip.set_input({5000, 1500});
    EXPECT_EQ(chip.reg(0x1B) & 1, 1);
    ASSERT_EQ(levels, std::vector<bool>{false});
    chip.advance(kSecond / 1000);
    EXPECT_EQ(levels, (std::vector<bool>{false, true})); // 256 us low
    const auto flags = read(chip, 0x22, 4);
    EXPECT_EQ(flags[0] & 0x09, 0x09); // VBUS present and power good changed
    EXPECT_EQ(read(chip, 0x22, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// Powering up (the board does it before each boot) raises no flag and leaves INT released,
// also when it was low.
TEST(Bq25798Model, PowerUpRaisesNoFlagAndReleasesInt) {
    Bq25798 chip;
    std::vector<bool> levels;
    chip.on_int([&](bool level) { levels.push_back(level); });
    chip.set_input({5000, 1500}); // VBUS present: INT pulled low
    ASSERT_EQ(levels, std::vector<bool>{false});
    chip.power_up(plugged(0.8));
    EXPECT_EQ(levels, (std::vector<bool>{false, true}));
    EXPECT_EQ(read(chip, 0x22, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(chip.reg(0x1B) & 1, 1);
    EXPECT_DOUBLE_EQ(chip.battery().charge, 0.8);
}

TEST(Bq25798Model, MaskedChangesSetFlagsWithoutAPulse) {
    Bq25798 chip;
    int pulses = 0;
    chip.on_int([&](bool level) { pulses += level ? 0 : 1; });
    write(chip, 0x28, {0xFF, 0xFF, 0xFF, 0xFF});
    chip.set_battery_present(false);
    EXPECT_EQ(pulses, 0);
    EXPECT_EQ(read(chip, 0x23, 1)[0] & 0x02, 0x02); // VBAT present flag
    EXPECT_EQ(chip.reg(0x1D) & 1, 0);
}

TEST(Bq25798Model, ShipFetFieldReachesTheBoard) {
    Bq25798 chip;
    std::vector<uint8_t> modes;
    chip.on_power_switch([&](uint8_t mode) { modes.push_back(mode); });
    write(chip, 0x11, {0x00});
    write(chip, 0x11, {0x05}); // ship mode, no delay
    write(chip, 0x11, {0x07}); // system power reset
    EXPECT_EQ(modes, (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(chip.reg(0x11) & 0x06, 0); // the reset pulse leaves the field idle
}

TEST(Bq25798Model, AdcWordsNeedTheAdcAndCarrySignedValues) {
    Bq25798Options o;
    o.die_temperature_c = -12.5;
    Bq25798 chip(o);
    chip.advance(kSecond);
    EXPECT_EQ(word(chip, 0x3B), 0); // ADC off
    write(chip, 0x2E, {0x80});
    chip.advance(2 * kSecond);
    // On battery only: the board's load comes out of the cell.
    EXPECT_EQ(int16_t(word(chip, 0x33)), -150);
    // 50 %: 3755 mV at rest, less 150 mA through the cell's 0.12 Ohm.
    EXPECT_NEAR(word(chip, 0x3B), 3737, 1);
    EXPECT_EQ(word(chip, 0x35), 0);
    EXPECT_EQ(int16_t(word(chip, 0x41)), -25); // two's complement, 0.5 C a count
    EXPECT_NEAR(word(chip, 0x3F) * 0.0976563, 56.0, 0.1);
}

TEST(Bq25798Model, ChargeCycleRunsFromFastThroughTaperToTermination) {
    Bq25798Options o = plugged(0.80);
    o.battery.capacity_mah = 100; // a small cell, so that the cycle ends in minutes
    Bq25798 chip(o);
    write(chip, 0x2E, {0x80});
    chip.advance(kSecond);
    EXPECT_EQ(chip.charge_status(), 3); // fast
    EXPECT_EQ(int16_t(word(chip, 0x33)), 1000);
    EXPECT_EQ(word(chip, 0x35), 5000);
    EXPECT_GT(word(chip, 0x31), 800); // 1 A into the cell at ~4 V plus the load, from 5 V

    std::vector<uint8_t> phases = {chip.charge_status()};
    double last_charge = chip.battery().charge;
    for (int s = 2; s < 3600 && chip.charge_status() != 7; s++) {
        chip.advance(uint64_t(s) * kSecond);
        EXPECT_GE(chip.battery().charge, last_charge);
        last_charge = chip.battery().charge;
        if (chip.charge_status() != phases.back()) {
            phases.push_back(chip.charge_status());
        }
    }
    EXPECT_EQ(phases, (std::vector<uint8_t>{3, 4, 7}));
    EXPECT_EQ(int16_t(word(chip, 0x33)), 0);
    EXPECT_LE(word(chip, 0x3B), 4200);
    EXPECT_GT(word(chip, 0x3B), 4100);
}

TEST(Bq25798Model, LowCellPreChargesAndTopOffTimerRunsBeforeTermination) {
    Bq25798Options o = plugged(0.0);
    o.battery.capacity_mah = 20;
    Bq25798 chip(o);
    write(chip, 0x0E, {0x7D}); // top-off 15 min
    chip.advance(kSecond);
    EXPECT_EQ(chip.charge_status(), 2); // pre-charge below 71.4 % of 4.2 V
    EXPECT_EQ(chip.battery_current_ma(), 120);
    std::vector<uint8_t> phases = {chip.charge_status()};
    for (int s = 2; s < 4 * 3600 && chip.charge_status() != 7; s++) {
        chip.advance(uint64_t(s) * kSecond);
        if (chip.charge_status() != phases.back()) {
            phases.push_back(chip.charge_status());
        }
    }
    EXPECT_EQ(phases, (std::vector<uint8_t>{2, 3, 4, 6, 7}));
}

TEST(Bq25798Model, InputLimitBoundsTheChargeCurrentAndDisablingStopsIt) {
    Bq25798 chip(plugged(0.5, 5000, 500));
    write(chip, 0x03, {0x01, 0x2C}); // ask for 3 A
    chip.advance(kSecond);
    // 500 mA at 5 V, 90 % efficient, less the board's load at VSYS: well under 1 A.
    EXPECT_GT(chip.battery_current_ma(), 300);
    EXPECT_LT(chip.battery_current_ma(), 600);
    // The input current stays at the source's limit (IBUS, 0x31).
    write(chip, 0x2E, {0x80});
    chip.advance(2 * kSecond);
    EXPECT_LE(word(chip, 0x31), 500);
    EXPECT_GE(word(chip, 0x31), 480);
    write(chip, 0x0F, {0x82}); // EN_CHG off
    chip.advance(4 * kSecond);
    EXPECT_EQ(chip.charge_status(), 0);
    EXPECT_EQ(chip.battery_current_ma(), 0);
}

TEST(Bq25798Model, OptionsSayWhatIsWrong) {
    sim::OptionValues values;
    const Bq25798Options& o = values.of<Bq25798Options>();
    for (const auto& option : sim::parts::bq25798_options()) {
        if (option.flag == "--battery-charge") {
            EXPECT_EQ(option.set(values, "120"), "takes a percentage from 0 to 100, not '120'");
            EXPECT_EQ(option.set(values, "25"), std::nullopt);
            EXPECT_DOUBLE_EQ(o.battery.charge, 0.25);
        }
        if (option.flag == "--charger-fault") {
            EXPECT_NE(option.set(values, "16"), std::nullopt);
            EXPECT_EQ(option.set(values, "10"), std::nullopt);
            EXPECT_EQ(o.faults.fault_bits, 1u << 10);
        }
    }
    Bq25798 chip(o);
    EXPECT_EQ(read(chip, 0x20, 2), (std::vector<uint8_t>{0x00, 0x04}));
}

} // namespace
