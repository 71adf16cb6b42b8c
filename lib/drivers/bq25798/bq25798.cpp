#include "lib/drivers/bq25798/bq25798.h"

#include <string.h>

#include "core/check.h"
#include "core/log.h"
#include "hal/i2c.h"

namespace {

constexpr const char* kTag = "bq25798";
constexpr uint8_t kAddress = BQ25798_ADDRESS;
constexpr uint32_t kTimeoutMs = 50;
constexpr uint8_t kPartNumber = 3;

namespace reg {
constexpr uint8_t ChargeVoltageLimit = 0x01;
constexpr uint8_t ChargeCurrentLimit = 0x03;
constexpr uint8_t InputCurrentLimit = 0x06;
constexpr uint8_t Termination = 0x09;
constexpr uint8_t ChargerControl0 = 0x0F;
constexpr uint8_t ChargerControl1 = 0x10;
constexpr uint8_t ChargerControl2 = 0x11;
constexpr uint8_t ChargerControl3 = 0x12;
constexpr uint8_t ChargerControl5 = 0x14;
constexpr uint8_t NtcControl0 = 0x17;
constexpr uint8_t NtcControl1 = 0x18;
constexpr uint8_t Status0 = 0x1B;
constexpr uint8_t Fault0 = 0x20;
constexpr uint8_t Flag0 = 0x22;
constexpr uint8_t Mask0 = 0x28;
constexpr uint8_t AdcControl = 0x2E;
constexpr uint8_t AdcIbus = 0x31;
constexpr uint8_t AdcVbat = 0x3B;
constexpr uint8_t PartInformation = 0x48;
} // namespace reg

constexpr uint8_t kRegisterReset = 1u << 6;
constexpr uint8_t kChargeEnable = 1u << 5;
constexpr uint8_t kWatchdogReset = 1u << 3;
constexpr uint8_t kWatchdogField = 0x07;
constexpr uint8_t kPfmForwardDisable = 1u << 4;
constexpr uint8_t kExternalIlimEnable = 1u << 1;
constexpr uint8_t kIbatSenseEnable = 1u << 5;
constexpr uint8_t kShipFetPresent = 1u << 7;
constexpr uint8_t kShipFetNoDelay = 1u << 0;
constexpr uint8_t kShipFetField = 0x06;
constexpr uint8_t kAdcContinuous15Bit = 0x80;

bool read(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size) {
    return mavo_hal_i2c_read_mem(handle, kAddress, address, data, size, kTimeoutMs);
}

bool read8(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t* value) {
    return mavo_hal_i2c_read_reg_8(handle, kAddress, address, value, kTimeoutMs);
}

bool write8(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t value) {
    return mavo_hal_i2c_write_reg_8(handle, kAddress, address, value, kTimeoutMs);
}

bool write16(MavoHalI2cBusHandle* handle, uint8_t address, uint16_t value) {
    return mavo_hal_i2c_write_reg_16(handle, kAddress, address, value, kTimeoutMs);
}

// Read, clear `clear`, set `set`, write back; nothing is written when the read fails.
bool modify8(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t clear, uint8_t set) {
    uint8_t value = 0;
    if (!read8(handle, address, &value)) {
        return false;
    }
    return write8(handle, address, uint8_t((value & ~clear) | set));
}

uint16_t word_at(const uint8_t* bytes) {
    return uint16_t(bytes[0] << 8 | bytes[1]);
}

} // namespace

extern "C" {

bool bq25798_init(MavoHalI2cBusHandle* handle) {
    mavo_check(handle);
    uint8_t part = 0;
    const bool ok = read8(handle, reg::PartInformation, &part);
    const unsigned part_number = (part >> 3) & 0x7;
    mavo_log_print_format(MavoLogLevelInfo, kTag, "ret: %u pn: %u rev: %u", unsigned(ok),
                          part_number, unsigned(part & 0x7));
    return ok && part_number == kPartNumber;
}

bool bq25798_reset(MavoHalI2cBusHandle* handle) {
    mavo_check(handle);
    return write8(handle, reg::Termination, kRegisterReset);
}

bool bq25798_set_cfg(MavoHalI2cBusHandle* handle) {
    mavo_check(handle);
    modify8(handle, reg::ChargerControl1, kWatchdogField, kWatchdogReset);
    // Only a change of VBUS presence interrupts.
    write8(handle, reg::Mask0, 0xFE);
    for (uint8_t mask = reg::Mask0 + 1; mask <= reg::Mask0 + 3; mask++) {
        write8(handle, mask, 0xFF);
    }
    write8(handle, reg::AdcControl, kAdcContinuous15Bit);
    // Ship FET idle, no HVDCP or 9/12 V requests, no input-type detection.
    write8(handle, reg::ChargerControl2, 0x00);
    modify8(handle, reg::ChargerControl3, 0, kPfmForwardDisable);
    modify8(handle, reg::ChargerControl5, kExternalIlimEnable, kIbatSenseEnable | kShipFetPresent);
    // JEITA: charge voltage field 3, warm current field 2, cool current field 1.
    write8(handle, reg::NtcControl0, 0x72);
    write8(handle, reg::NtcControl1,
           uint8_t(TsCool_5 << 6 | TsWarm_55 << 4 | BHot_60 << 2 | BCold_n10 << 1));
    bq25798_set_input_current_limit(handle, 500);
    return true;
}

bool bq25798_adc_enable(MavoHalI2cBusHandle* handle, bool enable) {
    mavo_check(handle);
    return write8(handle, reg::AdcControl, enable ? kAdcContinuous15Bit : 0x00);
}

bool bq25798_get_charger_status(MavoHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    mavo_check(handle && status);
    uint8_t bytes[sizeof(Bq25798ChargerStatus)] = {};
    const bool ok = read(handle, reg::Status0, bytes, sizeof bytes);
    memcpy(status, bytes, sizeof bytes);
    return ok;
}

bool bq25798_get_charger_fault(MavoHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    mavo_check(handle && fault);
    uint8_t bytes[sizeof(Bq25798ChargerFault)] = {};
    const bool ok = read(handle, reg::Fault0, bytes, sizeof bytes);
    memcpy(fault, bytes, sizeof bytes);
    return ok;
}

bool bq25798_get_charger_irq_flags(MavoHalI2cBusHandle* handle, uint32_t* flags) {
    mavo_check(handle && flags);
    uint8_t bytes[4] = {};
    const bool ok = read(handle, reg::Flag0, bytes, sizeof bytes);
    *flags = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
             uint32_t(bytes[3]) << 24;
    return ok;
}

bool bq25798_get_adc_values(MavoHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    mavo_check(handle && values);
    uint8_t bus[6] = {};
    if (!read(handle, reg::AdcIbus, bus, sizeof bus)) {
        return false;
    }
    values->usb_i = word_at(bus);
    values->bat_i = int16_t(word_at(bus + 2));
    values->usb_v = word_at(bus + 4);
    uint8_t bat[8] = {};
    if (!read(handle, reg::AdcVbat, bat, sizeof bat)) {
        return false;
    }
    values->bat_v = word_at(bat);
    values->sys_v = word_at(bat + 2);
    values->temp_bat_pct = float(word_at(bat + 4)) * 0.0976563f;
    // The die temperature is a two's-complement word: below 0 C it reads negative.
    values->temp_charger = float(int16_t(word_at(bat + 6))) * 0.5f;
    return true;
}

bool bq25798_set_input_current_limit(MavoHalI2cBusHandle* handle, uint32_t current_ma) {
    mavo_check(handle);
    mavo_check(current_ma <= 3300);
    write16(handle, reg::InputCurrentLimit, uint16_t(current_ma / 10));
    return true;
}

bool bq25798_set_charge_current_limit(MavoHalI2cBusHandle* handle, uint32_t current_ma) {
    mavo_check(handle);
    mavo_check(current_ma <= 5000);
    return write16(handle, reg::ChargeCurrentLimit, uint16_t((current_ma / 10) & 0x1FF));
}

bool bq25798_set_charge_voltage_limit(MavoHalI2cBusHandle* handle, uint32_t voltage_mv) {
    mavo_check(handle);
    mavo_check(voltage_mv <= 4200);
    return write16(handle, reg::ChargeVoltageLimit, uint16_t((voltage_mv / 10) & 0x7FF));
}

bool bq25798_charge_enable(MavoHalI2cBusHandle* handle, bool enable) {
    mavo_check(handle);
    return modify8(handle, reg::ChargerControl0, kChargeEnable, enable ? kChargeEnable : 0);
}

bool bq25798_is_charge_enabled(MavoHalI2cBusHandle* handle) {
    mavo_check(handle);
    uint8_t value = 0;
    return read8(handle, reg::ChargerControl0, &value) && (value & kChargeEnable) != 0;
}

void bq25798_power_switch(MavoHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    mavo_check(handle);
    mavo_check(unsigned(mode) <= Bq25798PowerReset);
    modify8(handle, reg::ChargerControl2, kShipFetField,
            uint8_t(unsigned(mode) << 1 | kShipFetNoDelay));
}

} // extern "C"
