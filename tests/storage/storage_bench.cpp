// The storage service in device time: requests per device second (and per wall second) for
// small stats and 512-byte reads, storage_file_read/write throughput in 64 KiB pieces against
// the card's bus limit, and the heap the service takes at start-up and with 16 files open.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/sdmmc.h"
#include "storage_scenarios.h"

namespace {

struct Result {
    std::string line; // the report after "bench "
    double bus_bytes_per_s = 0;
    double wall_s = 0;
};

Result measure(BenchKind kind) {
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 60;
    const auto image = setup.board_dir / sim::parts::kCardImageFile;
    if (std::system((std::string(MORVIK_CARD) + " create " + image.string() + " 300M").c_str()) !=
        0) {
        return {};
    }
    morvik::testing::write_nvm(setup.board_dir, {},
                               {uint8_t(StorageScenario::Bench), uint8_t(kind)});
    setup.configure = [](sim::Board& board) {
        board.on_boot_end([&board] {
            const sim::Sdmmc& s = *sim::chip(board).sdmmc;
            std::ofstream(board.folder().file("bus.txt"))
                << double(s.card_clock_hz()) * s.bus_width() / 8 * (s.ddr() ? 2 : 1);
        });
    };
    const auto start = std::chrono::steady_clock::now();
    const auto run = morvik::testing::boot("storage_scenarios", setup);
    Result r;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto at = run.serial.find("bench ");
    if (at != std::string::npos) {
        r.line = run.serial.substr(at + 6, run.serial.find('\r', at) - at - 6);
    }
    std::ifstream(setup.board_dir / "bus.txt") >> r.bus_bytes_per_s;
    return r;
}

void Requests(benchmark::State& state) {
    const auto kind = BenchKind(state.range(0));
    for (auto _ : state) {
        const Result r = measure(kind);
        unsigned long n = 0, us = 0, failed = 0;
        if (sscanf(r.line.c_str(), "%lu requests in %lu us, %lu failed", &n, &us, &failed) != 3 ||
            failed != 0 || us == 0) {
            state.SkipWithError(("no measurement: " + r.line).c_str());
            return;
        }
        state.SetIterationTime(double(us) / 1e6);
        state.counters["requests_per_device_s"] = double(n) / (double(us) / 1e6);
        // The whole boot's wall time bounds the loop's from above.
        state.counters["requests_per_wall_s_at_least"] = double(n) / r.wall_s;
    }
}
BENCHMARK(Requests)
    ->Arg(int(BenchKind::Stats))
    ->Arg(int(BenchKind::Reads512))
    ->ArgName("kind")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void Throughput64K(benchmark::State& state) {
    const auto kind = BenchKind(state.range(0));
    for (auto _ : state) {
        const Result r = measure(kind);
        unsigned long bytes = 0, us = 0;
        if (sscanf(r.line.c_str(), "%lu bytes in %lu us", &bytes, &us) != 2 || us == 0) {
            state.SkipWithError(("no measurement: " + r.line).c_str());
            return;
        }
        state.SetIterationTime(double(us) / 1e6);
        const double mb_per_s = double(bytes) / double(us);
        state.counters["MB_per_device_s"] = mb_per_s;
        state.counters["bus_limit_MB_s"] = r.bus_bytes_per_s / 1e6;
        state.counters["of_bus_limit"] = mb_per_s / (r.bus_bytes_per_s / 1e6);
    }
}
BENCHMARK(Throughput64K)
    ->Arg(int(BenchKind::Writes64K))
    ->Arg(int(BenchKind::Reads64K))
    ->ArgName("kind")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void Heap(benchmark::State& state) {
    for (auto _ : state) {
        const Result r = measure(BenchKind::Heap16Files);
        unsigned long startup = 0, files = 0, open = 0;
        if (sscanf(r.line.c_str(), "heap start-up %lu bytes, %lu files open %lu bytes", &startup,
                   &files, &open) != 3 ||
            files != 16) {
            state.SkipWithError(("no measurement: " + r.line).c_str());
            return;
        }
        state.counters["startup_heap_bytes"] = double(startup);
        state.counters["heap_16_files_bytes"] = double(open);
        state.counters["heap_per_file_bytes"] = double(open) / 16;
    }
}
BENCHMARK(Heap)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
