// The charger driver against the charger part: the bytes it puts on the bus for each call
// (a recorder between them), the fixed configuration, the limits and their fatal checks,
// and the values it reads back, with the bus result passed through.
#include "lib/drivers/bq25798/bq25798.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "hal/i2c.h"
#include "log_fakes.h"
#include "sim/parts/bq25798.h"

namespace {

// One transaction as the bus saw it: the register written to or read from, and the bytes.
struct Access {
    bool write;
    uint8_t reg;
    std::vector<uint8_t> bytes;
    bool operator==(const Access&) const = default;
};

struct Bus {
    sim::parts::Bq25798 chip;
    std::vector<Access> accesses;
    std::vector<uint8_t> address_seen;
};

Bus* bus = nullptr;

bool write_bytes(uint8_t address, uint8_t reg, const std::vector<uint8_t>& data) {
    bus->address_seen.push_back(address);
    bus->accesses.push_back({true, reg, data});
    if (!bus->chip.address(uint8_t(address >> 1), false) || !bus->chip.write(reg)) {
        return false;
    }
    for (uint8_t b : data) {
        if (!bus->chip.write(b)) {
            return false;
        }
    }
    bus->chip.stop();
    return true;
}

bool read_bytes(uint8_t address, uint8_t reg, uint8_t* data, size_t len) {
    bus->address_seen.push_back(address);
    if (!bus->chip.address(uint8_t(address >> 1), false) || !bus->chip.write(reg) ||
        !bus->chip.address(uint8_t(address >> 1), true)) {
        bus->accesses.push_back({false, reg, {}});
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        data[i] = bus->chip.read();
    }
    bus->chip.stop();
    bus->accesses.push_back({false, reg, std::vector<uint8_t>(data, data + len)});
    return true;
}

} // namespace

// The bus calls the driver makes, played against the part.
extern "C" {
MavoHalI2cBusHandle mavo_hal_i2c_handle_1 = {};

bool mavo_hal_i2c_read_reg_8(MavoHalI2cBusHandle*, uint8_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout) {
    EXPECT_EQ(timeout, 50u);
    return read_bytes(address, reg, data, 1);
}
bool mavo_hal_i2c_read_mem(MavoHalI2cBusHandle*, uint8_t address, uint8_t mem_addr, uint8_t* data,
                           size_t len, uint32_t timeout) {
    EXPECT_EQ(timeout, 50u);
    return read_bytes(address, mem_addr, data, len);
}
bool mavo_hal_i2c_write_reg_8(MavoHalI2cBusHandle*, uint8_t address, uint8_t reg, uint8_t value,
                              uint32_t timeout) {
    EXPECT_EQ(timeout, 50u);
    return write_bytes(address, reg, {value});
}
bool mavo_hal_i2c_write_reg_16(MavoHalI2cBusHandle*, uint8_t address, uint8_t reg, uint16_t value,
                               uint32_t timeout) {
    EXPECT_EQ(timeout, 50u);
    return write_bytes(address, reg, {uint8_t(value >> 8), uint8_t(value)});
}
}

namespace {

void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

class Bq25798DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel = FakeKernel{};
        mavo_log_init();
        mavo_log_add_handler({capture, &log});
        use({});
    }
    // A fresh chip with `options` on the bus.
    void use(const sim::parts::Bq25798Options& options) {
        state = std::make_unique<Bus>(Bus{sim::parts::Bq25798(options), {}, {}});
        bus = state.get();
    }
    void TearDown() override {
        mavo_log_remove_handler({capture, &log});
        bus = nullptr;
    }
    std::vector<Access> writes() const {
        std::vector<Access> out;
        for (const auto& a : state->accesses) {
            if (a.write) {
                out.push_back(a);
            }
        }
        return out;
    }
    MavoHalI2cBusHandle* h = &mavo_hal_i2c_handle_1;
    std::unique_ptr<Bus> state;
    std::string log;
};

TEST_F(Bq25798DriverTest, PartThreeIsAcceptedAndPartFourRefused) {
    EXPECT_TRUE(bq25798_init(h));
    EXPECT_NE(log.find("[bq25798] \x1b[0mret: 1 pn: 3 rev: 1\r\n"), std::string::npos) << log;
    EXPECT_EQ(state->address_seen, std::vector<uint8_t>{0xD6});

    sim::parts::Bq25798Options other;
    other.part_information = 0x21;
    use(other);
    log.clear();
    EXPECT_FALSE(bq25798_init(h));
    EXPECT_NE(log.find("ret: 1 pn: 4 rev: 1"), std::string::npos) << log;

    sim::parts::Bq25798Options broken;
    broken.faults.nack = true;
    use(broken);
    log.clear();
    EXPECT_FALSE(bq25798_init(h));
    EXPECT_NE(log.find("ret: 0 pn: 0 rev: 0"), std::string::npos) << log;
}

TEST_F(Bq25798DriverTest, ConfigurationWritesItsStepsInOrder) {
    EXPECT_TRUE(bq25798_set_cfg(h));
    const std::vector<Access> expected = {
        {true, 0x10, {0x88}}, // watchdog reset, watchdog off (default 0x85)
        {true, 0x28, {0xFE}}, {true, 0x29, {0xFF}}, {true, 0x2A, {0xFF}},
        {true, 0x2B, {0xFF}}, {true, 0x2E, {0x80}}, {true, 0x11, {0x00}},
        {true, 0x12, {0x10}}, // PFM off in forward mode
        {true, 0x14, {0xB4}}, // 0x16: EXTILIM off, IBAT sensing and ship FET on
        {true, 0x17, {0x72}}, {true, 0x18, {0x34}}, {true, 0x06, {0x00, 0x32}}, // 500 mA
    };
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(state->chip.reg16(0x06), 50);
}

TEST_F(Bq25798DriverTest, ConfigurationReportsSuccessOnABrokenBus) {
    sim::parts::Bq25798Options broken;
    broken.faults.nack = true;
    use(broken);
    EXPECT_TRUE(bq25798_set_cfg(h));
    // The read-modify-write steps write nothing when their read fails.
    for (const auto& a : writes()) {
        EXPECT_NE(a.reg, 0x10);
        EXPECT_NE(a.reg, 0x12);
        EXPECT_NE(a.reg, 0x14);
    }
}

TEST_F(Bq25798DriverTest, LimitsAreWrittenInTenUnitsAndCheckedAtTheirMaximum) {
    EXPECT_TRUE(bq25798_set_input_current_limit(h, 3300));
    EXPECT_EQ(state->chip.reg16(0x06), 330);
    EXPECT_TRUE(bq25798_set_charge_voltage_limit(h, 4200));
    EXPECT_EQ(state->chip.reg16(0x01), 420);
    EXPECT_TRUE(bq25798_set_charge_current_limit(h, 1509));
    EXPECT_EQ(state->chip.reg16(0x03), 150);
    EXPECT_EQ(writes().back(), (Access{true, 0x03, {0x00, 0x96}}));
    EXPECT_DEATH(bq25798_set_input_current_limit(h, 3301), "");
    EXPECT_DEATH(bq25798_set_charge_current_limit(h, 5001), "");
    EXPECT_DEATH(bq25798_set_charge_voltage_limit(h, 4201), "");
}

TEST_F(Bq25798DriverTest, NullHandlesAndRecordsAreFatal) {
    Bq25798ChargerStatus status;
    EXPECT_DEATH(bq25798_init(nullptr), "");
    EXPECT_DEATH(bq25798_get_charger_status(h, nullptr), "");
    EXPECT_DEATH(bq25798_get_charger_status(nullptr, &status), "");
    EXPECT_DEATH(bq25798_get_adc_values(h, nullptr), "");
}

TEST_F(Bq25798DriverTest, ChargeEnableKeepsTheOtherBits) {
    EXPECT_TRUE(bq25798_is_charge_enabled(h));
    EXPECT_TRUE(bq25798_charge_enable(h, false));
    EXPECT_EQ(state->chip.reg(0x0F), 0x82);
    EXPECT_FALSE(bq25798_is_charge_enabled(h));
    EXPECT_TRUE(bq25798_charge_enable(h, true));
    EXPECT_EQ(state->chip.reg(0x0F), 0xA2);
}

TEST_F(Bq25798DriverTest, PowerSwitchSetsTheShipFetFieldAndNoDelay) {
    std::vector<uint8_t> modes;
    state->chip.on_power_switch([&](uint8_t mode) { modes.push_back(mode); });
    bq25798_power_switch(h, Bq25798PowerOff);
    EXPECT_EQ(writes().back(), (Access{true, 0x11, {0x45}})); // 0x40 kept, bits 2..1 = 2, bit 0
    bq25798_power_switch(h, Bq25798PowerShutdown);
    EXPECT_EQ(writes().back(), (Access{true, 0x11, {0x43}}));
    EXPECT_EQ(modes, (std::vector<uint8_t>{2, 1}));
    EXPECT_DEATH(bq25798_power_switch(h, static_cast<Bq25798PowerSwitch>(4)), "");
}

TEST_F(Bq25798DriverTest, StatusFaultAndFlagsAreTheRawRegisters) {
    sim::parts::Bq25798Options o;
    o.input = {5000, 1500};
    o.faults.fault_bits = 1u << 10; // thermal shutdown, 0x21 bit 2
    use(o);
    state->chip.set_battery_present(false);
    Bq25798ChargerStatus status;
    ASSERT_TRUE(bq25798_get_charger_status(h, &status));
    EXPECT_EQ(status.vbus_present, 1);
    EXPECT_EQ(status.power_good, 1);
    EXPECT_EQ(status.vbat_present_stat, 0);
    EXPECT_EQ(status.vbus_stat, Bq25798ChargerStatusVbusStatVbus);
    Bq25798ChargerFault fault;
    ASSERT_TRUE(bq25798_get_charger_fault(h, &fault));
    EXPECT_EQ(fault.therm_shut, 1);
    EXPECT_EQ(fault.vac1_ovp, 0);
    uint32_t flags = 0;
    ASSERT_TRUE(bq25798_get_charger_irq_flags(h, &flags));
    EXPECT_TRUE(flags & Bq25798ChargerFlagVbatPresent);
    ASSERT_TRUE(bq25798_get_charger_irq_flags(h, &flags));
    EXPECT_EQ(flags, 0u); // cleared by the read
}

TEST_F(Bq25798DriverTest, AdcWordsAreSignedWhereTheChipMakesThemSigned) {
    sim::parts::Bq25798Options o;
    o.die_temperature_c = -7.5;
    o.battery.charge = 0.5;
    o.system_load_ma = 1000;
    use(o);
    bq25798_adc_enable(h, true);
    state->chip.advance(1'000'000'000);
    Bq25798AdcValues adc = {};
    ASSERT_TRUE(bq25798_get_adc_values(h, &adc));
    EXPECT_EQ(adc.bat_i, -1000); // 0xFC18
    EXPECT_EQ(state->chip.reg16(0x33), 0xFC18);
    EXPECT_NEAR(adc.bat_v, 3635, 1); // 3755 mV less 1 A through 0.12 Ohm
    EXPECT_EQ(adc.usb_v, 0);
    EXPECT_FLOAT_EQ(adc.temp_charger, -7.5f);
    EXPECT_NEAR(adc.temp_bat_pct, 56.0f, 0.1f);

    sim::parts::Bq25798Options broken;
    broken.faults.nack = true;
    use(broken);
    EXPECT_FALSE(bq25798_get_adc_values(h, &adc));
    EXPECT_EQ(state->accesses.size(), 1u); // the second block is not read
}

} // namespace
