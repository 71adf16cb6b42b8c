// The power service's battery arithmetic, free of kernel and bus: the calibration file's
// bytes, the charge filter and the battery state machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "applications/services/power/power.h"

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_BAT_CAL_HEADER_SIZE 16

// Checks a calibration file's 16-byte header (`size` bytes were read); on success gives the
// number of curve bytes that must follow. Failures are logged with `path`.
bool power_bat_cal_check_header(const char* path, const uint8_t* header, size_t size,
                                size_t* curves_size);
// A calibration from a checked header and its curve bytes (`size` of them were read); null,
// logged, when the curves are short. The curve bytes are copied.
PowerBatCalibration* power_bat_cal_from_bytes(const char* path, const uint8_t* header,
                                              const uint8_t* curves, size_t size);

// The filtered charge: the first reading is taken as is; later ones move the value by 5 % of
// the difference, upwards only while charging (current > 0), downwards only otherwise.
float power_charge_filter(float charge_last, uint8_t charge, int32_t current_ma);
// Rounded to the nearest whole percent, halves away from zero.
uint8_t power_charge_round(float charge);

PowerBatteryState power_battery_state_next(PowerBatteryState state, uint8_t charge, bool charging);
const char* power_battery_state_name(PowerBatteryState state);
// The events published when the battery state changes: leaving and entering.
PowerEventType power_battery_state_stop_event(PowerBatteryState state);
PowerEventType power_battery_state_start_event(PowerBatteryState state);

#ifdef __cplusplus
}
#endif
