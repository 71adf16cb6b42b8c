// The power service on the board, as benchmarks (not tests): the host time one tick of the
// service costs (the wall time the board spends while the "PowerSrv" task runs, the charger
// part and I2C1 included, over the ticks of the run), and device seconds per wall second of the
// updater image with the service ticking, without and with a USB source charging the cell.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "boot_harness.h"
#include "sim/board.h"
#include "sim/parts/usb_source.h"

namespace {

using Clock = std::chrono::steady_clock;

void UpdaterTicking(benchmark::State& state) {
    const double device_seconds = double(state.range(0));
    const bool charging = state.range(1) != 0;
    for (auto _ : state) {
        morvik::testing::BootSetup setup;
        setup.time_limit_s = device_seconds;
        setup.board_dir = morvik::testing::fresh_board_dir();
        if (charging) {
            setup.values.of<sim::parts::UsbSource>() = {.kind = sim::parts::UsbSource::Kind::TypeC,
                                                        .level = sim::parts::TypeCCurrent::A3_0};
        }
        const auto result = setup.board_dir / "power_task_ns.txt";
        setup.configure = [result](sim::Board& board) {
            struct Meter {
                Clock::time_point since;
                bool in_power = false;
                long long ns = 0;
            };
            auto meter = std::make_shared<Meter>();
            board.on_context_switch([meter](const std::string& name) {
                const auto now = Clock::now();
                if (meter->in_power) {
                    meter->ns +=
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now - meter->since)
                            .count();
                }
                meter->in_power = name == "PowerSrv";
                meter->since = now;
            });
            board.on_boot_end([meter, result] { std::ofstream(result) << meter->ns; });
        };
        const auto start = Clock::now();
        const auto run = morvik::testing::boot("morvik-updater", setup);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        if (run.end() != sim::BootEnd::TimeLimit) {
            state.SkipWithError(("boot ended early: " + run.outcome.last.detail).c_str());
            return;
        }
        long long power_ns = 0;
        std::ifstream(result) >> power_ns;
        state.counters["device_s_per_wall_s"] = device_seconds / wall;
        // One tick a device second; the start-up's share is spread over them.
        state.counters["power_task_us_per_tick"] = double(power_ns) / 1e3 / device_seconds;
    }
}
BENCHMARK(UpdaterTicking)
    ->ArgsProduct({{60}, {0, 1}})
    ->ArgNames({"device_s", "charging"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
