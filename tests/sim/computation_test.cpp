// Computation charged as device time: a computation of known size takes the core cycles the
// Cortex-M33 would take for it, a model's own work takes none, counting can be turned off,
// and the same boot gives the same run, byte for byte, with its device time per task.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "boot_harness.h"

namespace {

using morvik::testing::BootRun;
using morvik::testing::BootSetup;

BootRun run_scenario(uint8_t scenario, BootSetup setup = {}) {
    setup.board_dir = morvik::testing::fresh_board_dir();
    std::vector<char> backup(2048, 0);
    backup[0] = char(scenario);
    std::ofstream(setup.board_dir / "backup-sram.bin", std::ios::binary)
        .write(backup.data(), std::streamsize(backup.size()));
    return morvik::testing::boot("computation_scenarios", setup);
}

struct Crc {
    unsigned crc = 0;
    unsigned bytes = 0;
    unsigned cycles = 0;
};

Crc crc_run(bool counting) {
    BootSetup setup;
    setup.count_computation = counting;
    const BootRun run = run_scenario(1, setup);
    Crc result;
    const auto line = run.line_after("crc: ");
    EXPECT_TRUE(line) << run.semihost;
    if (line) {
        EXPECT_EQ(sscanf(line->c_str(), "%x bytes: %u cycles: %u", &result.crc, &result.bytes,
                         &result.cycles),
                  3);
    }
    return result;
}

// The CRC of the scenario's 64 KiB pattern, computed here.
unsigned expected_crc() {
    uint32_t table[256];
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < 64 * 1024; ++i) {
        const auto byte = uint8_t(i * 7 + (i >> 8));
        crc = table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// The table-driven CRC loop takes 11 cycles a byte on the Cortex-M33 (10 to 12 with the
// pipeline's refill after the loop's branch: tests/sim/calibration). The board charges one
// average block's cost for it; the calibration puts the board's figure for any kernel between
// 0.41 and 1.75 times the device's.
TEST(Computation, KnownComputationTakesTimeWithinTheCalibratedBand) {
    constexpr double kDeviceCyclesPerByte = 11;
    const Crc run = crc_run(true);
    EXPECT_EQ(run.crc, expected_crc());
    ASSERT_EQ(run.bytes, 64u * 1024);
    const double per_byte = double(run.cycles) / run.bytes;
    EXPECT_GT(per_byte, kDeviceCyclesPerByte * 0.41) << run.cycles;
    EXPECT_LT(per_byte, kDeviceCyclesPerByte * 1.75) << run.cycles;
}

TEST(Computation, CountingOffLeavesComputationWithoutTime) {
    const Crc run = crc_run(false);
    EXPECT_EQ(run.crc, expected_crc());
    // Only the read of the cycle counter itself.
    EXPECT_LE(run.cycles, 4u);
}

// The trace port's model does far more host work per write than a plain register, and it
// costs the device nothing more: the two loops of the same code take the same cycles.
TEST(Computation, ModelWorkTakesNoDeviceTime) {
    const BootRun run = run_scenario(2);
    const auto line = run.line_after("trace port: ");
    ASSERT_TRUE(line) << run.semihost;
    unsigned trace = 0, plain = 0;
    ASSERT_EQ(sscanf(line->c_str(), "%u plain register: %u", &trace, &plain), 2);
    EXPECT_EQ(trace, plain);
    EXPECT_GT(trace, 200u); // 200 writes, each costing bus cycles and its loop's code
    EXPECT_EQ(run.serial, std::string(200, '.'));
}

// The updater image boots twice from the same device: the same serial log, ticks included,
// and the same device time per task, to the nanosecond.
TEST(Computation, TwoRunsGiveTheSameLogAndTheSameDeviceTime) {
    BootSetup setup;
    setup.time_limit_s = 1.5;
    setup.time_report = true;
    const BootRun first = morvik::testing::boot("morvik-updater", setup);
    const BootRun second = morvik::testing::boot("morvik-updater", setup);
    ASSERT_FALSE(first.serial.empty());
    EXPECT_EQ(first.serial, second.serial);
    EXPECT_EQ(first.time_report, second.time_report);
    EXPECT_NE(first.time_report.find("  Init "), std::string::npos) << first.time_report;
    EXPECT_NE(first.time_report.find("  total "), std::string::npos) << first.time_report;
}

// The report's columns add up to the boot's device time, across the change of the core clock
// from 4 to 160 MHz at start-up.
TEST(Computation, TimeReportAddsUpToTheDeviceTimeOfTheBoot) {
    BootSetup setup;
    setup.time_limit_s = 0.5;
    setup.time_report = true;
    const BootRun run = morvik::testing::boot("morvik-updater", setup);
    const size_t total = run.time_report.find("  total ");
    ASSERT_NE(total, std::string::npos) << run.time_report;
    double computation = 0, bus = 0, waiting = 0;
    ASSERT_EQ(
        sscanf(run.time_report.c_str() + total, " total %lf %lf %lf", &computation, &bus, &waiting),
        3);
    EXPECT_GT(computation, 0);
    EXPECT_GT(bus, 0);
    EXPECT_GT(waiting, 0);
    EXPECT_NEAR(computation + bus + waiting, run.outcome.device_seconds * 1000, 0.01)
        << run.time_report;
}

} // namespace
