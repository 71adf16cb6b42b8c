// The battery arithmetic: the charge from the built-in table and from calibration files, the
// refusal of malformed files, the charge filter and the battery state machine.
#include "applications/services/power/power_battery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "log_fakes.h"

namespace {

void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

class PowerBatteryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel = FakeKernel{};
        mavo_log_init();
        mavo_log_set_level(MavoLogLevelTrace);
        ASSERT_TRUE(mavo_log_add_handler({capture, &log}));
    }
    void TearDown() override { mavo_log_remove_handler({capture, &log}); }
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
    std::string log;
};

uint8_t charge(int32_t mv, int32_t ma) {
    return power_get_battery_charge(power_get_crude_calibration(), mv, ma);
}

TEST_F(PowerBatteryTest, BuiltInTableAtItsPointsAndBetweenThem) {
    struct Case {
        int32_t mv, ma;
        uint8_t percent;
    };
    const Case cases[] = {
        {3026, 0, 0},     // first point of the 0 mA curve
        {4173, 0, 100},   // last point
        {3475, 0, 20},    // a middle point, rebuilt from the steps before it
        {3503, 0, 25},    // nearest point 3530
        {3596, 0, 30},    // halfway between 3573 and 3619: the first point wins
        {2000, 0, 0},     // below the curve
        {5000, 0, 100},   // above it
        {3503, 1, 25},    // +1 mA: no correction
        {3503, 2, 20},    // +2 mA: counts as 3493 mV
        {2643, -3000, 0}, // first curve
        {3893, -3000, 100}, {3705, -3000, 95}, // its second-last point, stored in full
        {3433, 3000, 0},    // last curve, 3423 mV after the correction: nearest still 0 %
        {4203, 3000, 95},   // 4193 mV: nearest 4182 (95 %)
        {3893, -4000, 100}, // beyond the range: clamped to the first curve
        {4223, 4500, 100},  // and to the last
    };
    for (const auto& c : cases) {
        EXPECT_EQ(charge(c.mv, c.ma), c.percent) << c.mv << " mV " << c.ma << " mA";
    }
}

TEST_F(PowerBatteryTest, TraceLineNamesBucketBandAndDistance) {
    charge(3503, 0);
    EXPECT_TRUE(logged("3503mV, 0mA => 25% (22%..27%), Ibkt=10, \xce\x94mV=27\r\n")) << log;
    log.clear();
    charge(3503, -4000);
    EXPECT_TRUE(logged("mA => ")) << log;
    EXPECT_TRUE(logged("Ibkt=0 (out of range)")) << log;
    log.clear();
    charge(3503, 2);
    EXPECT_TRUE(logged("3493mV, 2mA => 20% (18%..22%), Ibkt=10, \xce\x94mV=18")) << log;
}

TEST_F(PowerBatteryTest, NoCalibrationIsFatal) {
    EXPECT_DEATH(power_get_battery_charge(nullptr, 3700, 0), "");
}

// A calibration file: header and curves, each curve packed as the device stores them.
struct CalFile {
    std::vector<uint8_t> bytes;

    static void put16(std::vector<uint8_t>& to, uint16_t value) {
        to.push_back(static_cast<uint8_t>(value & 0xFF));
        to.push_back(static_cast<uint8_t>(value >> 8));
    }

    CalFile(uint16_t tolerance, uint16_t range, const std::vector<std::vector<uint16_t>>& curves,
            uint8_t version = 0) {
        const char* signature = "kvxbcal";
        bytes.assign(signature, signature + 7);
        bytes.push_back(version);
        put16(bytes, tolerance);
        put16(bytes, range);
        put16(bytes, static_cast<uint16_t>(curves.empty() ? 0 : curves[0].size()));
        put16(bytes, static_cast<uint16_t>(curves.size()));
        for (const auto& curve : curves) {
            const size_t n = curve.size();
            put16(bytes, curve[0]);
            put16(bytes, curve[1]);
            for (size_t i = 2; i + 2 < n; i++) {
                bytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(curve[i] - curve[i - 1])));
            }
            put16(bytes, curve[n - 2]);
            put16(bytes, curve[n - 1]);
        }
    }

    PowerBatCalibration* load() const {
        size_t curves_size = 0;
        if (!power_bat_cal_check_header("cal", bytes.data(), bytes.size(), &curves_size)) {
            return nullptr;
        }
        return power_bat_cal_from_bytes("cal", bytes.data(), bytes.data() + 16, bytes.size() - 16);
    }
};

// Five points per curve (0, 25, 50, 75, 100 %), a step going down in the middle.
const std::vector<std::vector<uint16_t>> kTwoCurves = {
    {3000, 3400, 3300, 3900, 4100}, // -1000 mA
    {3100, 3500, 3600, 4000, 4200}, // +1000 mA
};

TEST_F(PowerBatteryTest, LoadedCalibrationIsUsedAndLogged) {
    CalFile file(5, 1000, kTwoCurves);
    PowerBatCalibration* cal = file.load();
    ASSERT_NE(cal, nullptr);
    EXPECT_TRUE(logged("Loaded cal: -1000mA<=I<=1000mA, Istep=1000mA, %step=20%, tol=+/-5%"))
        << log;
    EXPECT_FALSE(cal->is_in_flash);
    // Bucket = 1 + 1 * I / 1000, rounded: -1000 mA is curve 0, +1000 mA curve 1.
    EXPECT_EQ(power_get_battery_charge(cal, 3300, -1000), 50); // the downward step
    EXPECT_EQ(power_get_battery_charge(cal, 3900, -1000), 75);
    EXPECT_EQ(power_get_battery_charge(cal, 3610, 1000), 50); // 3600 after the correction
    EXPECT_EQ(power_get_battery_charge(cal, 4210, 1000), 100);
    // The curve bytes were copied: the file's buffer may go.
    const uint8_t first = cal->curves[0];
    file.bytes.assign(file.bytes.size(), 0);
    EXPECT_EQ(cal->curves[0], first);
    power_free_bat_calibration(cal);
}

TEST_F(PowerBatteryTest, MalformedFilesAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* line;
    };
    const auto good = CalFile(5, 1000, kTwoCurves).bytes;
    auto with = [&](size_t at, uint8_t value) {
        auto bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const Case cases[] = {
        {"12 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 12),
         "Incomplete header: cal"},
        {"signature", with(0, 'K'), "Signature mismatch: cal"},
        {"version 1", with(7, 1), "Unsupported version: cal declares 1, we only support 0"},
        {"3 points", CalFile(5, 1000, {{3000, 3500, 4100}}).bytes,
         "Too few points: cal declares 3"},
        {"no curves", with(14, 0), "Empty current axis: cal"},
        {"no range",
         [&] {
             auto b = with(10, 0);
             b[11] = 0;
             return b;
         }(),
         "Empty current axis: cal"},
        {"short curves", std::vector<uint8_t>(good.begin(), good.end() - 1),
         "Incomplete curves: cal"},
    };
    for (const auto& c : cases) {
        log.clear();
        CalFile file(0, 1, kTwoCurves);
        file.bytes = c.bytes;
        EXPECT_EQ(file.load(), nullptr) << c.what;
        EXPECT_TRUE(logged(std::string("[PowerSoc] \x1b[0m") + c.line)) << c.what << ": " << log;
    }
}

TEST_F(PowerBatteryTest, FilterTakesTheFirstValueThenMovesFivePercentOneWay) {
    EXPECT_FLOAT_EQ(power_charge_filter(-1.0f, 80, 0), 80.0f);
    // Charging: only upwards.
    EXPECT_FLOAT_EQ(power_charge_filter(50.0f, 70, 500), 51.0f);
    EXPECT_FLOAT_EQ(power_charge_filter(50.0f, 30, 500), 50.0f);
    // Resting or discharging: only downwards (an equal value counts as downwards).
    EXPECT_FLOAT_EQ(power_charge_filter(50.0f, 30, 0), 49.0f);
    EXPECT_FLOAT_EQ(power_charge_filter(50.0f, 30, -200), 49.0f);
    EXPECT_FLOAT_EQ(power_charge_filter(50.0f, 70, -200), 50.0f);
    EXPECT_FLOAT_EQ(power_charge_filter(50.0f, 50, -200), 50.0f);

    // Ten charging seconds from 20 % towards 100 % never overshoot and never fall.
    float value = 20.0f;
    for (int i = 0; i < 10; i++) {
        const float next = power_charge_filter(value, 100, 1000);
        EXPECT_GT(next, value);
        EXPECT_LT(next, 100.0f);
        value = next;
    }
    EXPECT_EQ(power_charge_round(49.5f), 50);
    EXPECT_EQ(power_charge_round(49.49f), 49);
}

TEST_F(PowerBatteryTest, BatteryStateFollowsChargeWithHysteresis) {
    struct Step {
        uint8_t charge;
        bool charging;
        PowerBatteryState state;
    };
    const Step steps[] = {
        {20, false, PowerBatteryStateNormal},  {12, false, PowerBatteryStateNormal},
        {11, false, PowerBatteryStateLow},     {2, false, PowerBatteryStateLow},
        {1, false, PowerBatteryStateCritical}, {8, false, PowerBatteryStateCritical},
        {9, false, PowerBatteryStateLow},      {18, false, PowerBatteryStateLow},
        {19, false, PowerBatteryStateNormal},  {1, false, PowerBatteryStateCritical},
        {19, false, PowerBatteryStateNormal},  {5, false, PowerBatteryStateLow},
        {5, true, PowerBatteryStateNormal},    {0, false, PowerBatteryStateCritical},
        {0, true, PowerBatteryStateNormal},
    };
    PowerBatteryState state = PowerBatteryStateNormal;
    for (const auto& step : steps) {
        state = power_battery_state_next(state, step.charge, step.charging);
        EXPECT_EQ(state, step.state) << int(step.charge) << (step.charging ? " charging" : "");
    }
}

TEST_F(PowerBatteryTest, StateNamesAndEvents) {
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateLow), "Low");
    EXPECT_STREQ(power_battery_state_name(static_cast<PowerBatteryState>(7)), "Unknown");
    EXPECT_EQ(power_battery_state_stop_event(PowerBatteryStateNormal), PowerEventBatteryNormalStop);
    EXPECT_EQ(power_battery_state_start_event(PowerBatteryStateLow), PowerEventBatteryLowStart);
    EXPECT_EQ(power_battery_state_stop_event(PowerBatteryStateCritical),
              PowerEventBatteryCriticalStop);
}

} // namespace
