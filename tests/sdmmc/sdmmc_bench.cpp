// Card throughput in device time: MB per device second for reads and writes in calls of 512
// bytes, 4 KiB and 64 KiB, against the bus limit of the card clock and width; and device
// seconds simulated per wall second during a long read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "sdmmc_scenarios.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/sdmmc.h"
#include "sim/parts/sd_card.h"

namespace {

struct Result {
    double device_us = 0;
    double bytes = 0;
    double bus_bytes_per_s = 0; // card clock x width / 8, twice that at dual data rate
    double wall_s = 0;
};

// range(0): blocks per call; range(1): 1 writes; range(2): 1 eMMC (else SDHC); total MiB.
Result measure(uint32_t blocks, bool write, bool emmc, uint32_t mib) {
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 120;
    const auto image = setup.board_dir / sim::parts::kCardImageFile;
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, 1ull << 30);
    morvik::testing::write_nvm(
        setup.board_dir, {},
        {uint8_t(SdmmcScenario::Throughput), uint8_t(blocks), uint8_t(write), uint8_t(mib)});
    setup.values.of<sim::parts::SdCardOptions>().type =
        emmc ? sim::parts::SdCardType::Emmc : sim::parts::SdCardType::Sdhc;
    setup.configure = [](sim::Board& board) {
        board.on_boot_end([&board] {
            const sim::Sdmmc& s = *sim::chip(board).sdmmc;
            std::ofstream(board.folder().file("bus.txt"))
                << double(s.card_clock_hz()) * s.bus_width() / 8 * (s.ddr() ? 2 : 1);
        });
    };
    const auto start = std::chrono::steady_clock::now();
    const auto run = morvik::testing::boot("sdmmc_scenarios", setup);
    Result r;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto line = run.serial.find("throughput 0: ");
    unsigned long bytes = 0;
    unsigned long us = 0;
    if (line != std::string::npos &&
        sscanf(run.serial.c_str() + line, "throughput 0: %lu bytes in %lu us", &bytes, &us) == 2) {
        r.bytes = double(bytes);
        r.device_us = double(us);
    }
    std::ifstream(setup.board_dir / "bus.txt") >> r.bus_bytes_per_s;
    return r;
}

void CardThroughput(benchmark::State& state) {
    const uint32_t blocks = uint32_t(state.range(0));
    for (auto _ : state) {
        const Result r = measure(blocks, state.range(1) != 0, state.range(2) != 0, 8);
        if (r.device_us == 0) {
            state.SkipWithError("the image gave no measurement");
            return;
        }
        state.SetIterationTime(r.device_us / 1e6);
        const double mb_per_s = r.bytes / r.device_us; // bytes per us = MB per s
        state.counters["MB_per_device_s"] = mb_per_s;
        state.counters["bus_limit_MB_s"] = r.bus_bytes_per_s / 1e6;
        state.counters["of_bus_limit"] = mb_per_s / (r.bus_bytes_per_s / 1e6);
    }
}
BENCHMARK(CardThroughput)
    ->ArgsProduct({{1, 8, 128}, {0, 1}, {0, 1}})
    ->ArgNames({"blocks", "write", "emmc"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void LongReadSpeed(benchmark::State& state) {
    for (auto _ : state) {
        const Result r = measure(128, false, false, 64);
        if (r.device_us == 0) {
            state.SkipWithError("the image gave no measurement");
            return;
        }
        state.SetIterationTime(r.wall_s);
        state.counters["device_s_per_wall_s"] = (r.device_us / 1e6) / r.wall_s;
    }
}
BENCHMARK(LongReadSpeed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
