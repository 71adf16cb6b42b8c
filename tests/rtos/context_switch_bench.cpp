// Host time of one context switch of the kernel's host port (from one task's fiber to
// another's, through PendSV on the simulated board), of a yield that finds nobody to switch
// to, and of a semaphore give/take round trip between two tasks. Each iteration boots the
// benchmark image once; the image times its own loop, so boot and start-up are not counted.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "rtos_boot.h"

namespace {

void measure(benchmark::State& state, const char* scenario, const char* prefix) {
    double total_ns = 0;
    double total_items = 0;
    for (auto _ : state) {
        const auto boot = rtos_testing::boot_scenario("rtos_bench_scenarios", scenario, 60);
        const auto line = boot.line_after(prefix);
        unsigned items = 0;
        unsigned long long ns = 0;
        if (!line || sscanf(line->c_str(), "%u ns: %llu", &items, &ns) != 2 || items == 0) {
            state.SkipWithError("the benchmark image gave no measurement");
            return;
        }
        state.SetIterationTime(double(ns) / 1e9);
        total_ns += double(ns);
        total_items += items;
    }
    state.counters["ns_per_op"] = total_ns / total_items;
    state.counters["ops"] = total_items;
}

void BM_ContextSwitch(benchmark::State& state) {
    measure(state, "switching", "switches: ");
}
void BM_YieldWithoutSwitch(benchmark::State& state) {
    measure(state, "yielding", "yields: ");
}

// The round trip also gives the simulation speed of a switch-heavy load: the device time the
// trips take at 160 MHz (cycles are the same at any core clock) against the wall time.
void BM_GiveTakeRoundTrip(benchmark::State& state) {
    double total_ns = 0;
    double total_trips = 0;
    double total_cycles = 0;
    for (auto _ : state) {
        const auto boot = rtos_testing::boot_scenario("rtos_bench_scenarios", "give_take", 60);
        const auto line = boot.line_after("round trips: ");
        unsigned trips = 0;
        unsigned long long ns = 0;
        unsigned long cycles = 0;
        if (!line || sscanf(line->c_str(), "%u ns: %llu cycles: %lu", &trips, &ns, &cycles) != 3 ||
            trips == 0) {
            state.SkipWithError("the benchmark image gave no measurement");
            return;
        }
        state.SetIterationTime(double(ns) / 1e9);
        total_ns += double(ns);
        total_trips += trips;
        total_cycles += double(cycles);
    }
    state.counters["ns_per_round_trip"] = total_ns / total_trips;
    state.counters["cycles_per_round_trip"] = total_cycles / total_trips;
    state.counters["device_s_per_wall_s_160MHz"] = (total_cycles / 160e6) / (total_ns / 1e9);
}

BENCHMARK(BM_ContextSwitch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YieldWithoutSwitch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GiveTakeRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
