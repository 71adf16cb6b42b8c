// Instructions of the kernel's ARMv8-M port on QEMU's Cortex-M33: a context switch between two
// tasks, a yield that finds nobody to switch to, and a semaphore give/take round trip between
// two tasks. QEMU counts instructions (-icount), so the figures are exact and the same on every
// run; each is set against what the simulated board charges for the same work: 48 cycles a
// context switch, and the round trip's cycles there.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "rtos_boot.h"

namespace {

constexpr double kBoardSwitchCycles = 48;

// Boots `scenario` of the benchmark image on QEMU and reads its "<prefix>N cycles: C".
bool measure_on_qemu(const char* scenario, const char* prefix, double& items, double& cycles) {
    setenv("MORVIK_QEMU_IMAGE_DIR", MORVIK_DEVICE_BIN_DIR, 1);
    const auto boot = rtos_testing::boot_scenario("rtos_bench_scenarios", scenario, 60);
    unsetenv("MORVIK_QEMU_IMAGE_DIR");
    const auto line = boot.line_after(prefix);
    unsigned count = 0;
    unsigned long long value = 0;
    if (!line || sscanf(line->c_str(), "%u cycles: %llu", &count, &value) != 2 || count == 0) {
        return false;
    }
    items = count;
    cycles = double(value);
    return true;
}

void instructions(benchmark::State& state, const char* scenario, const char* prefix) {
    double per_item = 0;
    for (auto _ : state) {
        double items = 0, cycles = 0;
        if (!measure_on_qemu(scenario, prefix, items, cycles)) {
            state.SkipWithError("the benchmark image gave no measurement");
            return;
        }
        per_item = cycles * rtos_testing::kQemuInstructionsPerCycle / items;
    }
    state.counters["instructions"] = per_item;
    state.counters["per_board_switch_charge"] = per_item / kBoardSwitchCycles;
}

void BM_QemuContextSwitch(benchmark::State& state) {
    instructions(state, "switching", "switches: ");
}
void BM_QemuYieldWithoutSwitch(benchmark::State& state) {
    instructions(state, "yielding", "yields: ");
}

// The round trip on QEMU in instructions, and on the board in the device cycles it charges.
void BM_QemuGiveTakeRoundTrip(benchmark::State& state) {
    double qemu = 0, board = 0;
    for (auto _ : state) {
        double trips = 0, cycles = 0;
        if (!measure_on_qemu("give_take", "round trips: ", trips, cycles)) {
            state.SkipWithError("the benchmark image gave no measurement");
            return;
        }
        const auto boot = rtos_testing::boot_scenario("rtos_bench_scenarios", "give_take", 60);
        const auto line = boot.line_after("round trips: ");
        unsigned board_trips = 0;
        unsigned long long host_ns = 0;
        unsigned long board_cycles = 0;
        if (!line ||
            sscanf(line->c_str(), "%u ns: %llu cycles: %lu", &board_trips, &host_ns,
                   &board_cycles) != 3 ||
            board_trips == 0) {
            state.SkipWithError("the board gave no cycle count");
            return;
        }
        qemu = cycles * rtos_testing::kQemuInstructionsPerCycle / trips;
        board = double(board_cycles) / board_trips;
    }
    state.counters["instructions"] = qemu;
    state.counters["board_cycles"] = board;
    state.counters["instructions_per_board_cycle"] = qemu / board;
}

BENCHMARK(BM_QemuContextSwitch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QemuYieldWithoutSwitch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QemuGiveTakeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
