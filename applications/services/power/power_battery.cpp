/*
 * Turns a battery voltage and current into a charge percentage, and that percentage into a Normal,
 * Low or Critical state. Calibration bytes pass the header check, then become a
 * PowerBatCalibration with its own copy of the curves; the built-in table is packed into the same
 * layout, so both are read by CurveWalk. A charge lookup picks a curve by current and then the
 * point nearest in voltage. The filter, the rounding and the state step keep nothing between
 * calls: the caller holds the last value and passes it back in. Nothing here changes shared data,
 * so no lock is taken.
 */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "applications/services/power/power_battery.h"
#include "core/check.h"
#include "core/log.h"

namespace {

constexpr const char* kTag = "PowerSoc";
// Seven characters; the comparison leaves out the terminating zero, because the header's next
// byte, number 7, holds the version.
constexpr const char kSignature[] = "kvxbcal";
constexpr uint8_t kVersion = 0;

constexpr size_t kCrudePoints = 21;
constexpr size_t kCrudeCurves = 21;

// Battery voltage (mV) at 0, 5, ... 100 % charge, one row per current bucket from -3000 mA to
// +3000 mA in steps of 300 mA.
constexpr uint16_t kCrudeVoltages[kCrudeCurves][kCrudePoints] = {
    {2643, 2738, 2849, 2956, 3034, 3094, 3141, 3190, 3239, 3288, 3336,
     3384, 3419, 3472, 3512, 3560, 3609, 3649, 3678, 3705, 3893}, // -3000 mA
    {2680, 2791, 2899, 3004, 3082, 3142, 3190, 3239, 3289, 3338, 3387,
     3435, 3473, 3524, 3565, 3614, 3664, 3704, 3732, 3758, 3932}, // -2700 mA
    {2718, 2843, 2950, 3052, 3129, 3190, 3237, 3287, 3337, 3387, 3435,
     3484, 3524, 3574, 3615, 3666, 3715, 3755, 3782, 3807, 3968}, // -2400 mA
    {2755, 2895, 3000, 3099, 3175, 3236, 3283, 3333, 3383, 3433, 3482,
     3531, 3572, 3621, 3663, 3714, 3764, 3804, 3830, 3854, 4002}, // -2100 mA
    {2793, 2947, 3049, 3145, 3220, 3282, 3328, 3378, 3428, 3478, 3527,
     3576, 3618, 3666, 3708, 3760, 3809, 3849, 3874, 3897, 4034}, // -1800 mA
    {2832, 2998, 3099, 3191, 3265, 3326, 3372, 3422, 3471, 3521, 3570,
     3619, 3662, 3709, 3750, 3802, 3852, 3892, 3916, 3937, 4063}, // -1500 mA
    {2870, 3049, 3147, 3236, 3308, 3369, 3415, 3464, 3513, 3562, 3611,
     3660, 3704, 3749, 3790, 3842, 3891, 3931, 3954, 3975, 4090}, // -1200 mA
    {2909, 3100, 3196, 3281, 3351, 3411, 3456, 3505, 3553, 3602, 3650,
     3698, 3743, 3786, 3828, 3879, 3928, 3967, 3989, 4009, 4114}, // -900 mA
    {2948, 3151, 3244, 3325, 3393, 3452, 3497, 3544, 3591, 3640, 3687,
     3735, 3779, 3821, 3862, 3914, 3961, 4000, 4021, 4041, 4136}, // -600 mA
    {2987, 3201, 3291, 3369, 3434, 3492, 3536, 3582, 3628, 3675, 3722,
     3769, 3814, 3854, 3894, 3945, 3992, 4029, 4050, 4069, 4156}, // -300 mA
    {3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
     3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173}, // 0 mA
    {3066, 3301, 3385, 3454, 3514, 3568, 3610, 3654, 3696, 3742, 3786,
     3831, 3875, 3912, 3951, 3999, 4044, 4080, 4098, 4117, 4188}, // 300 mA
    {3106, 3351, 3431, 3496, 3553, 3605, 3645, 3687, 3728, 3772, 3816,
     3859, 3902, 3938, 3975, 4022, 4066, 4100, 4118, 4136, 4201}, // 600 mA
    {3146, 3400, 3477, 3537, 3591, 3640, 3679, 3719, 3759, 3801, 3843,
     3885, 3927, 3961, 3997, 4043, 4085, 4117, 4134, 4152, 4211}, // 900 mA
    {3186, 3449, 3523, 3577, 3628, 3675, 3712, 3750, 3787, 3828, 3868,
     3909, 3949, 3981, 4016, 4060, 4100, 4132, 4147, 4165, 4218}, // 1200 mA
    {3227, 3498, 3568, 3617, 3664, 3708, 3744, 3779, 3814, 3853, 3892,
     3931, 3969, 3999, 4033, 4074, 4113, 4143, 4157, 4176, 4223}, // 1500 mA
    {3267, 3546, 3612, 3656, 3700, 3740, 3775, 3807, 3839, 3876, 3913,
     3950, 3986, 4015, 4047, 4086, 4123, 4151, 4164, 4183, 4226}, // 1800 mA
    {3308, 3594, 3657, 3695, 3734, 3771, 3804, 3833, 3863, 3897, 3933,
     3968, 4001, 4028, 4058, 4095, 4130, 4155, 4168, 4187, 4227}, // 2100 mA
    {3350, 3642, 3701, 3733, 3768, 3802, 3832, 3858, 3885, 3917, 3951,
     3983, 4014, 4039, 4067, 4101, 4134, 4157, 4168, 4188, 4225}, // 2400 mA
    {3391, 3690, 3744, 3771, 3801, 3831, 3859, 3882, 3906, 3934, 3966,
     3997, 4024, 4047, 4073, 4104, 4135, 4156, 4166, 4187, 4220}, // 2700 mA
    {3433, 3737, 3787, 3807, 3833, 3859, 3885, 3904, 3925, 3950, 3980,
     4008, 4032, 4053, 4077, 4104, 4133, 4151, 4160, 4182, 4213}, // 3000 mA
};

// A curve as stored: points 0 and 1 in full, the middle points as 8-bit steps from the point
// before, then the last two points in full; 16-bit values little-endian.
constexpr size_t kCurveBytes = kCrudePoints + 4;

// Evaluated at compile time. Each curve takes 4 bytes for its first two points, 17 for the steps
// and 4 for the last two points: 25 bytes, or 525 for all 21 curves.
constexpr std::array<uint8_t, kCurveBytes * kCrudeCurves> pack_crude_curves() {
    std::array<uint8_t, kCurveBytes * kCrudeCurves> bytes{};
    size_t at = 0;
    auto put16 = [&](uint16_t value) {
        bytes[at++] = static_cast<uint8_t>(value & 0xFF);
        bytes[at++] = static_cast<uint8_t>(value >> 8);
    };
    for (const auto& curve : kCrudeVoltages) {
        put16(curve[0]);
        put16(curve[1]);
        // Covers points 2 to 18. A step must fit a signed byte: the first row's 2738 to 2849 is
        // 111 and fits, while its last gap, 3705 to 3893, is 188 and would not. This is why the
        // points at both ends are stored in full.
        for (size_t i = 2; i + 2 < kCrudePoints; i++) {
            bytes[at++] = static_cast<uint8_t>(static_cast<int8_t>(curve[i] - curve[i - 1]));
        }
        put16(curve[kCrudePoints - 2]);
        put16(curve[kCrudePoints - 1]);
    }
    return bytes;
}

constexpr auto kCrudeCurveBytes = pack_crude_curves();

// is_in_flash lets this constant go through power_free_bat_calibration() untouched, so a caller
// can replace it like a loaded calibration.
const PowerBatCalibration kCrudeCalibration = {
    .curves = kCrudeCurveBytes.data(),
    .percent_points = kCrudePoints,
    .current_points = kCrudeCurves,
    .current_range = 3000,
    .tolerance = 10,
    .is_in_flash = true,
};

// Reads byte by byte, so the address need not be aligned: 0x53, 0x0A gives 0x0A53, which is 2643.
uint16_t get16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Voltage of point `i` of a packed curve of `n` points, walked from the start.
class CurveWalk {
  public:
    // `n` must be at least 4, and `curve` must hold n + 4 bytes and outlive the walk, since just
    // the pointer is kept.
    CurveWalk(const uint8_t* curve, uint16_t n) : curve_(curve), n_(n) {}

    // Ask for the points in rising order from 0, skipping none: a middle point is a step added to
    // the voltage the previous call left in voltage_.
    int32_t point(uint16_t i) {
        if (i == 0) {
            voltage_ = get16(curve_);
        } else if (i == 1) {
            voltage_ = get16(curve_ + 2);
        } else if (i == n_ - 2) {
            // The n - 4 steps start at byte 4, so the full values after them start at byte n. With
            // 21 points the steps fill bytes 4 to 20 and the last two points bytes 21 to 24.
            voltage_ = get16(curve_ + n_);
        } else if (i == n_ - 1) {
            voltage_ = get16(curve_ + n_ + 2);
        } else {
            // The cast brings back the sign, so a stored 0xFB lowers the voltage by 5.
            voltage_ += static_cast<int8_t>(curve_[4 + i - 2]);
        }
        return voltage_;
    }

  private:
    const uint8_t* curve_;
    uint16_t n_;
    int32_t voltage_ = 0;
};

} // namespace

extern "C" {

const PowerBatCalibration* power_get_crude_calibration(void) {
    return &kCrudeCalibration;
}

// The header holds the signature in bytes 0 to 6, the version in byte 7, then 16-bit values:
// tolerance at 8, current range at 10, points per curve at 12 and number of curves at 14.
// `*curves_size` is written just on success.
bool power_bat_cal_check_header(const char* path, const uint8_t* header, size_t size,
                                size_t* curves_size) {
    mavo_check(path && header && curves_size);
    // Must come first: after a short read the rest of the caller's buffer holds no file data.
    if (size < POWER_BAT_CAL_HEADER_SIZE) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Incomplete header: %s", path);
        return false;
    }
    if (memcmp(header, kSignature, sizeof(kSignature) - 1) != 0) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Signature mismatch: %s", path);
        return false;
    }
    if (header[7] != kVersion) {
        mavo_log_print_format(MavoLogLevelError, kTag,
                              "Unsupported version: %s declares %hhu, we only support %d", path,
                              header[7], kVersion);
        return false;
    }
    const uint16_t current_range = get16(header + 10);
    const uint16_t percent_points = get16(header + 12);
    const uint16_t current_points = get16(header + 14);
    // Two full points at each end take 8 bytes, which is n + 4 for n = 4; with fewer points they
    // would overlap.
    if (percent_points < 4) {
        mavo_log_print_format(MavoLogLevelError, kTag,
                              "Too few points: %s declares %hu per curve, we need at least 4", path,
                              percent_points);
        return false;
    }
    // Both are divisors of the charge computation and of the loaded-calibration line.
    if (current_points == 0 || current_range == 0) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Empty current axis: %s", path);
        return false;
    }
    // Up to 4 GiB: more than the device's size_t holds at the largest counts.
    const uint64_t bytes = uint64_t(percent_points + 4) * current_points;
    // For 21 points and 21 curves the product is 525. The largest counts give 65539 * 65535 =
    // 4295098365, just over what 32 bits hold, so the product is formed in 64 bits and compared
    // before it is narrowed.
    if (bytes > SIZE_MAX) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Incomplete curves: %s", path);
        return false;
    }
    *curves_size = static_cast<size_t>(bytes);
    return true;
}

PowerBatCalibration* power_bat_cal_from_bytes(const char* path, const uint8_t* header,
                                              const uint8_t* curves, size_t size) {
    mavo_check(path && header);
    size_t curves_size = 0;
    // A bad header stops the program here instead of returning null, so callers run the check
    // themselves first and handle its refusal.
    mavo_check(power_bat_cal_check_header(path, header, POWER_BAT_CAL_HEADER_SIZE, &curves_size));
    // Null curves with size 0 is how the file loader reports a file shorter than its header
    // declares; it gets the same log line as a short read.
    if (size < curves_size || !curves) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Incomplete curves: %s", path);
        return nullptr;
    }
    // The result owns this copy, and power_free_bat_calibration() releases both blocks. The caller
    // keeps its own buffer.
    auto* copy = static_cast<uint8_t*>(malloc(curves_size));
    mavo_check(copy);
    memcpy(copy, curves, curves_size);
    auto* cal = static_cast<PowerBatCalibration*>(malloc(sizeof(PowerBatCalibration)));
    mavo_check(cal);
    *cal = PowerBatCalibration{
        .curves = copy,
        .percent_points = get16(header + 12),
        .current_points = get16(header + 14),
        .current_range = get16(header + 10),
        .tolerance = get16(header + 8),
        .is_in_flash = false,
    };
    const auto range = static_cast<int16_t>(cal->current_range);
    mavo_log_print_format(
        MavoLogLevelInfo, kTag,
        "Loaded cal: -%hdmA<=I<=%hdmA, Istep=%hdmA, %%step=%hd%%, tol=+/-%hd%%", range, range,
        static_cast<int16_t>(2 * cal->current_range / cal->current_points),
        static_cast<int16_t>(100 / cal->percent_points), static_cast<int16_t>(cal->tolerance));
    return cal;
}

void power_free_bat_calibration(PowerBatCalibration* calibration) {
    // Null and the built-in table are accepted and left alone. For the rest the curves go first,
    // as their address is stored in the block freed after them.
    if (!calibration || calibration->is_in_flash)
        return;
    free(const_cast<uint8_t*>(calibration->curves));
    free(calibration);
}

// Finds the nearest stored point without interpolating. At 3700 mV and 0 mA, row 10 of the
// built-in table has 3709 at point 9, only 9 mV away, so the answer is 45 %.
uint8_t power_get_battery_charge(const PowerBatCalibration* cal, int32_t voltage_mv,
                                 int32_t current_ma) {
    mavo_check(cal);
    // The charging current lifts the terminal voltage a little above the resting one.
    if (current_ma > 1)
        voltage_mv -= 10;

    // The middle curve stands for 0 mA: 21 curves give 10.
    const int32_t centre = cal->current_points / 2;
    const auto bucket_exact =
        static_cast<double>(centre) + static_cast<double>(centre) * current_ma / cal->current_range;
    // With the built-in table -1000 mA gives 10 - 3.33 = 6.67, rounded to row 7, the -900 mA
    // curve.
    auto bucket = static_cast<int32_t>(lround(bucket_exact));
    // Noted before the clamping so that the log can tell. 3600 mA gives row 22, which is then read
    // from row 20.
    const bool out_of_range = bucket < 0 || bucket >= cal->current_points;
    if (bucket < 0)
        bucket = 0;
    if (bucket >= cal->current_points)
        bucket = cal->current_points - 1;

    const uint16_t n = cal->percent_points;
    CurveWalk walk(cal->curves + static_cast<size_t>(bucket) * (n + 4u), n);
    int32_t best_diff = INT32_MAX;
    uint16_t best = 0;
    for (uint16_t i = 0; i < n; i++) {
        const int32_t diff = abs(walk.point(i) - voltage_mv);
        // Strictly less, so when two points are equally near, the lower charge wins.
        if (diff < best_diff) {
            best_diff = diff;
            best = i;
        }
    }
    // Cut to a whole percent, not rounded: with 4 points, point 1 is 33 %.
    const auto percent = static_cast<int32_t>(best * (100.0 / (n - 1)));
    // The tolerance band goes to the log and does not affect the result. For 45 % and a tolerance
    // of 10 it prints 40 to 49.
    const int32_t low = percent * (100 - cal->tolerance) / 100;
    const int32_t high = percent * (100 + cal->tolerance) / 100;
    mavo_log_print_format(
        MavoLogLevelTrace, kTag, "%ldmV, %ldmA => %ld%% (%ld%%..%ld%%), Ibkt=%ld%s, \u0394mV=%ld",
        static_cast<long>(voltage_mv), static_cast<long>(current_ma), static_cast<long>(percent),
        static_cast<long>(low), static_cast<long>(high), static_cast<long>(bucket),
        out_of_range ? " (out of range)" : "", static_cast<long>(best_diff));
    return static_cast<uint8_t>(percent);
}

float power_charge_filter(float charge_last, uint8_t charge, int32_t current_ma) {
    // A negative value means no reading yet, so the first one is not dragged up slowly from an
    // arbitrary start.
    if (charge_last < 0.0f)
        return charge;
    const auto target = static_cast<float>(charge);
    // Keeps the charge from rising while the battery drains, as when a load drops and the voltage
    // recovers. At 50 with a target of 60, charging gives 50.5, while discharging stays at 50. A
    // current of 0 counts as discharging.
    const bool move = current_ma > 0 ? charge_last < target : charge_last >= target;
    return move ? 0.95f * charge_last + 0.05f * target : charge_last;
}

uint8_t power_charge_round(float charge) {
    // The filter closes 5 % of the gap at a time, so it comes near its target without quite
    // landing on it; rounding is what lets 99.5 show as 100.
    return static_cast<uint8_t>(lroundf(charge));
}

// The limits for leaving a state lie above those for entering it, so a wavering charge does not
// flip the state. Low starts at 11 and ends above 18; Critical starts at 1 and ends at 9. A charge
// of 15 therefore stays Low coming from Low, and Normal coming from Normal.
PowerBatteryState power_battery_state_next(PowerBatteryState state, uint8_t charge, bool charging) {
    // Charging gives Normal even at 0 %. Once it stops, the next call judges the charge again from
    // Normal.
    if (charging)
        return PowerBatteryStateNormal;
    switch (state) {
    case PowerBatteryStateNormal:
        // Tested before the Low limit, which a charge of 1 would also meet.
        if (charge <= 1)
            return PowerBatteryStateCritical;
        if (charge <= 11)
            return PowerBatteryStateLow;
        return state;
    case PowerBatteryStateLow:
        if (charge > 18)
            return PowerBatteryStateNormal;
        if (charge <= 1)
            return PowerBatteryStateCritical;
        return state;
    case PowerBatteryStateCritical:
        // Tested first because a charge of 20 also meets the limit for Low below, and would stop
        // there for one step.
        if (charge > 18)
            return PowerBatteryStateNormal;
        if (charge >= 9)
            return PowerBatteryStateLow;
        return state;
    }
    return state;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch (state) {
    case PowerBatteryStateNormal:
        return "Normal";
    case PowerBatteryStateLow:
        return "Low";
    case PowerBatteryStateCritical:
        return "Critical";
    }
    return "Unknown";
}

// Relies on the event values running start, stop, start, stop in the order of the states: Low is
// 1, so its stop event is 1 + 2 = 3 and its start event is 2. Renumbering either enum breaks both
// functions.
PowerEventType power_battery_state_stop_event(PowerBatteryState state) {
    return static_cast<PowerEventType>(PowerEventBatteryNormalStop + 2 * state);
}

PowerEventType power_battery_state_start_event(PowerBatteryState state) {
    return static_cast<PowerEventType>(PowerEventBatteryNormalStart + 2 * state);
}

} // extern "C"
