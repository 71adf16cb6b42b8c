// Register driver for the TI BQ25798 buck-boost charger on I2C (8-bit address 0xD6). It keeps
// no state: every call takes the bus handle, which the caller holds for the whole call.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BQ25798_ADDRESS 0xD6

typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

// Registers 0x1B..0x1F as read, each field at the chip's bit position (fields are allocated
// from bit 0 upwards by both of our compilers).
typedef struct {
    // 0x1B
    uint8_t vbus_present : 1;
    uint8_t ac1_present : 1;
    uint8_t ac2_present : 1;
    uint8_t power_good : 1;
    uint8_t : 1;
    uint8_t wd : 1;
    uint8_t vindpm_votg : 1;
    uint8_t iindpm_iotg : 1;
    // 0x1C
    uint8_t bc1_2_done_stat : 1;
    uint8_t vbus_stat : 4; // Bq25798ChargerStatusVbusStat
    uint8_t chg_stat : 3;  // Bq25798ChargerStatusChargeStat
    // 0x1D
    uint8_t vbat_present_stat : 1;
    uint8_t dpdm_stat : 1;
    uint8_t treg_stat : 1;
    uint8_t : 3;
    uint8_t ico_stat : 2; // Bq25798ChargerStatusIco
    // 0x1E
    uint8_t : 1;
    uint8_t prechg_timer_stat : 1;
    uint8_t trichg_timer_stat : 1;
    uint8_t chg_timer_stat : 1;
    uint8_t vsys_stat : 1;
    uint8_t adc_done_stat : 1;
    uint8_t acrb1_stat : 1;
    uint8_t acrb2_stat : 1;
    // 0x1F
    uint8_t ts_hot_stat : 1;
    uint8_t ts_warm_stat : 1;
    uint8_t ts_cool_stat : 1;
    uint8_t ts_cold_stat : 1;
    uint8_t vbat_otg_low_stat : 1;
    uint8_t : 3;
} Bq25798ChargerStatus;

// Registers 0x20 and 0x21 as read.
typedef struct {
    // 0x20
    uint8_t vac1_ovp : 1;
    uint8_t vac2_ovp : 1;
    uint8_t conv_ocp : 1;
    uint8_t ibat_ocp : 1;
    uint8_t ibus_ocp : 1;
    uint8_t vbat_ovp : 1;
    uint8_t vbus_ovp : 1;
    uint8_t ibat_reg : 1;
    // 0x21
    uint8_t : 2;
    uint8_t therm_shut : 1;
    uint8_t : 1;
    uint8_t otg_uvp : 1;
    uint8_t otg_ovp : 1;
    uint8_t vsys_ovp : 1;
    uint8_t vsys_short : 1;
} Bq25798ChargerFault;

// The interrupt flags word: register 0x22 in bits 7..0 up to 0x25 in bits 31..24.
typedef enum {
    Bq25798ChargerFlagVbusPresent = 1u << 0,
    Bq25798ChargerFlagAC1Present = 1u << 1,
    Bq25798ChargerFlagAC2Present = 1u << 2,
    Bq25798ChargerFlagPowerGood = 1u << 3,
    Bq25798ChargerFlagPoorSrc = 1u << 4,
    Bq25798ChargerFlagWd = 1u << 5,
    Bq25798ChargerFlagVindpmVotg = 1u << 6,
    Bq25798ChargerFlagIindpmIotg = 1u << 7,
    Bq25798ChargerFlagBC12Done = 1u << 8,
    Bq25798ChargerFlagVbatPresent = 1u << 9,
    Bq25798ChargerFlagThermReg = 1u << 10,
    Bq25798ChargerFlagVbusStatus = 1u << 12,
    Bq25798ChargerFlagICOStatus = 1u << 14,
    Bq25798ChargerFlagChargeStatus = 1u << 15,
    Bq25798ChargerFlagTopOffTmr = 1u << 16,
    Bq25798ChargerFlagPreChgTmr = 1u << 17,
    Bq25798ChargerFlagTrickleChgTmr = 1u << 18,
    Bq25798ChargerFlagFastChgTmr = 1u << 19,
    Bq25798ChargerFlagVsysMinReg = 1u << 20,
    Bq25798ChargerFlagAdcDone = 1u << 21,
    Bq25798ChargerFlagDpDmDone = 1u << 22,
    Bq25798ChargerFlagTsHot = 1u << 24,
    Bq25798ChargerFlagTsWarm = 1u << 25,
    Bq25798ChargerFlagTsCool = 1u << 26,
    Bq25798ChargerFlagTsCold = 1u << 27,
    Bq25798ChargerFlagVbatOtgLow = 1u << 28,
} Bq25798ChargerFlag;

typedef struct {
    uint16_t bat_v;     // mV
    int16_t bat_i;      // mA, positive while charging
    uint16_t usb_v;     // mV
    uint16_t usb_i;     // mA
    uint16_t sys_v;     // mV
    float temp_bat_pct; // TS pin, percent of REGN
    float temp_charger; // die, degrees Celsius (signed)
} Bq25798AdcValues;

// Written unchanged into the 2-bit ship-FET control field of register 0x11.
typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,
    Bq25798PowerReset = 3,
} Bq25798PowerSwitch;

// Field codes of register 0x18 (temperature profile).
typedef enum { TsCool_5 = 0, TsCool_10 = 1, TsCool_15 = 2, TsCool_20 = 3 } Bq25798TsCool;
typedef enum { TsWarm_40 = 0, TsWarm_45 = 1, TsWarm_50 = 2, TsWarm_55 = 3 } Bq25798TsWarm;
typedef enum { BHot_55 = 0, BHot_60 = 1, BHot_65 = 2, BHot_Disable = 3 } Bq25798BHot;
typedef enum { BCold_n10 = 0, BCold_n20 = 1 } Bq25798BCold;

#ifdef __cplusplus
}

static_assert(sizeof(Bq25798ChargerStatus) == 5, "five status registers");
static_assert(sizeof(Bq25798ChargerFault) == 2, "two fault registers");
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MavoHalI2cBusHandle MavoHalI2cBusHandle;

// Identifies the chip: true when the part information reads part number 3.
bool bq25798_init(MavoHalI2cBusHandle* handle);
// Resets every register to its default.
bool bq25798_reset(MavoHalI2cBusHandle* handle);
// The fixed configuration the device runs with; write failures are not reported.
bool bq25798_set_cfg(MavoHalI2cBusHandle* handle);
bool bq25798_adc_enable(MavoHalI2cBusHandle* handle, bool enable);
bool bq25798_get_charger_status(MavoHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(MavoHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
bool bq25798_get_charger_irq_flags(MavoHalI2cBusHandle* handle, uint32_t* flags);
// False, with the record partly filled, when a read fails.
bool bq25798_get_adc_values(MavoHalI2cBusHandle* handle, Bq25798AdcValues* values);
// Limits: at most 3300 mA input, 5000 mA charge current, 4200 mV charge voltage.
bool bq25798_set_input_current_limit(MavoHalI2cBusHandle* handle, uint32_t current_ma);
bool bq25798_set_charge_current_limit(MavoHalI2cBusHandle* handle, uint32_t current_ma);
bool bq25798_set_charge_voltage_limit(MavoHalI2cBusHandle* handle, uint32_t voltage_mv);
bool bq25798_charge_enable(MavoHalI2cBusHandle* handle, bool enable);
bool bq25798_is_charge_enabled(MavoHalI2cBusHandle* handle);
void bq25798_power_switch(MavoHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
