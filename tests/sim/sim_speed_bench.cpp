// Simulation speed: device seconds per wall second for the updater image sitting idle after
// its start-up (with the image's computation counted and not), the host time of a CRC over
// 1 MiB counted, not counted and built without the block calls, and the cost of one bus
// access.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "boot_harness.h"
#include "sim/bus.h"
#include "sim/clock.h"

namespace {

void IdleImage(benchmark::State& state) {
    const double device_seconds = double(state.range(0));
    for (auto _ : state) {
        morvik::testing::BootSetup setup;
        setup.time_limit_s = device_seconds;
        setup.count_computation = state.range(1) != 0;
        const auto start = std::chrono::steady_clock::now();
        const auto run = morvik::testing::boot("morvik-updater", setup);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        if (run.end() != sim::BootEnd::TimeLimit) {
            state.SkipWithError(("boot ended early: " + run.outcome.last.detail).c_str());
        }
        state.counters["device_s_per_wall_s"] = device_seconds / wall;
    }
}
BENCHMARK(IdleImage)
    ->ArgsProduct({{60}, {1, 0}})
    ->ArgNames({"device_s", "counted"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// range(0): 1 counted, 0 counting off; range(1): 1 the image built without the block calls.
void Crc1MiB(benchmark::State& state) {
    const bool counted = state.range(0) != 0;
    const char* image =
        state.range(1) != 0 ? "computation_scenarios_uncounted" : "computation_scenarios";
    for (auto _ : state) {
        morvik::testing::BootSetup setup;
        setup.count_computation = counted;
        setup.board_dir = morvik::testing::fresh_board_dir();
        std::vector<char> backup(2048, 0);
        backup[0] = 3;
        std::ofstream(setup.board_dir / "backup-sram.bin", std::ios::binary)
            .write(backup.data(), std::streamsize(backup.size()));
        const auto run = morvik::testing::boot(image, setup);
        const auto line = run.line_after("crc 1 MiB: ");
        unsigned crc = 0;
        long long ns = 0;
        if (!line || sscanf(line->c_str(), "%x host ns: %lld", &crc, &ns) != 2) {
            state.SkipWithError("the image gave no measurement");
            return;
        }
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}
BENCHMARK(Crc1MiB)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->ArgNames({"counted", "uncounted_build"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

class Register : public sim::Peripheral {
  public:
    std::string_view name() const override { return "register"; }
    uint32_t read(uint32_t, uint32_t) override { return value; }
    void write(uint32_t, uint32_t v, uint32_t) override { value = v; }
    uint32_t value = 0;
};

void BusAccess(benchmark::State& state) {
    sim::Clock clock;
    sim::Bus bus(clock);
    Register reg;
    bus.attach(0x40000000, 0x400, reg);
    for (auto _ : state) {
        bus.write(0x40000004, bus.read(0x40000004, 4) + 1, 4);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BusAccess);

} // namespace

BENCHMARK_MAIN();
