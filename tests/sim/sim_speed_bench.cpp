// Simulation speed: device seconds per wall second for the updater image sitting idle after
// its start-up, and the cost of one bus access.
#include <benchmark/benchmark.h>

#include <chrono>

#include "boot_harness.h"
#include "sim/bus.h"
#include "sim/clock.h"

namespace {

void IdleImage(benchmark::State& state) {
    const double device_seconds = double(state.range(0));
    for (auto _ : state) {
        morvik::testing::BootSetup setup;
        setup.time_limit_s = device_seconds;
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
BENCHMARK(IdleImage)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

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
