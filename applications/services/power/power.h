// The power service's public interface: the record "power", its event channel and the events
// published on it, the battery and USB-PD information it keeps, and the battery charge
// computation from a voltage/current calibration.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/pubsub.h"
#include "lib/drivers/bq25798/bq25798.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
    PowerEventShutdown = 11,
} PowerEventType;

// Published as one byte.
typedef struct {
    uint8_t type; // PowerEventType
} PowerEvent;

typedef enum {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;               // percent
    int32_t current_battery;      // mA, positive while charging
    uint32_t current_usb;         // mA
    float voltage_battery;        // mV, filtered
    float voltage_usb;            // mV
    float temperature_charger;    // degrees Celsius
    float temperature_battery;    // the charger's TS reading, percent
    uint32_t charge_ilim_usb;     // mA
    uint32_t charge_ilim_battery; // mA
    uint32_t charge_level_limit;  // percent
    struct {
        Bq25798ChargerStatus charger_status;
        Bq25798ChargerFault charger_fault;
    } debug;
} PowerInfo;

#define POWER_PD_CAPABILITIES_MAX 7

typedef struct {
    uint32_t voltage_min; // mV
    uint32_t voltage_max; // mV
    uint32_t current_max; // mA
    uint8_t pdo_id;       // object position, 1..7
    bool is_fixed;
} PowerPdCapability;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id;
    uint32_t voltage_set;          // mV
    uint32_t current_max;          // mA
    uint32_t passive_mode_current; // mA
    PowerPdCapability cap[POWER_PD_CAPABILITIES_MAX];
} PowerPdInfo;

// A battery calibration: `current_points` curves of battery voltage over `percent_points`
// equally spaced charge levels, in the file's packed curve layout.
typedef struct {
    const uint8_t* curves;
    uint16_t percent_points;
    uint16_t current_points;
    uint16_t current_range; // mA; the curves span -range..+range
    uint16_t tolerance;     // percent
    bool is_in_flash;       // the built-in table, never freed
} PowerBatCalibration;

#define POWER_BAT_CAL_PATH "/bkp/recovery/resources/power/factory.bat_cal"

// Thread entry of the service "PowerSrv".
int32_t power_srv_app(void* context);

// The channel of PowerEvent messages.
MavoPubSub* power_get_pubsub(Power* power);

bool power_is_battery_ready(Power* power);
// Loads a battery calibration in the background; a bad file keeps the one in use.
void power_load_bat_cal(Power* power, const char* path);
// A USB-PD contract was reached (mV, mA).
void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current);
// Both announce PowerEventShutdown first. Off switches the device off through the charger's
// ship mode; a reboot resets as `mode` says (two modes reset only the co-processor).
void power_off(Power* power);
void power_reboot(Power* power, PowerRebootMode mode);

const PowerBatCalibration* power_get_crude_calibration(void);
// Null when the file is missing or malformed (the reason is logged).
PowerBatCalibration* power_load_bat_calibration(const char* path);
void power_free_bat_calibration(PowerBatCalibration* calibration);
uint8_t power_get_battery_charge(const PowerBatCalibration* cal, int32_t voltage_mv,
                                 int32_t current_ma);

#ifdef __cplusplus
}

static_assert(sizeof(PowerEvent) == 1, "one byte on the channel");
#endif
