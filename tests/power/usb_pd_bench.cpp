// Device seconds simulated per wall second while the USB-PD sink holds a contract: in its test
// image a PPS contract renewed every 10 s with the CC lines polled every 500 ms; in the updater
// image a 9 V contract with the power service ticking once a second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "sim/board.h"
#include "sim/models/ucpd.h"
#include "sim/parts/usb_pd_source.h"
#include "sim/parts/usb_source.h"
#include "usb_pd_scenarios.h"

namespace {

using sim::parts::PdSupply;

// Gives the simulation speed as simulated seconds divided by wall seconds summed over the
// iterations. Three boots of 60 s that take 90 s in total would give 180 / 90 = 2.
void BM_DeviceSecondsPerWallSecondWithAPpsContract(benchmark::State& state) {
    constexpr double kDeviceSeconds = 60;
    double wall = 0;
    for (auto _ : state) {
        morvik::testing::BootSetup setup;
        setup.board_dir = morvik::testing::fresh_board_dir();
        setup.time_limit_s = kDeviceSeconds;
        morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(UsbPdScenario::AskPps7V)});
        setup.configure = [](sim::Board& board) {
            sim::parts::UsbPdSourceConfig config;
            config.supplies = {{PdSupply::Kind::Fixed, 5000, 5000, 3000},
                               {PdSupply::Kind::Pps, 3300, 11000, 3000}};
            // The board keeps the source, so it outlives this callback and stays attached for the
            // whole boot.
            board.model<sim::Ucpd>("UCPD1").attach_partner(
                board.keep<sim::parts::UsbPdSource>(config));
        };
        // The clock starts after the set-up, so preparing the board folder and its memory does not
        // count towards the rate.
        const auto start = std::chrono::steady_clock::now();
        const auto run = morvik::testing::boot("usb_pd_scenarios", setup);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A boot without the 7 V contract would measure an idle sink, so it is marked as an error.
        if (run.semihost.find("contract 7000 mV") == std::string::npos) {
            state.SkipWithError("no PPS contract");
        }
    }
    state.counters["device_s_per_wall_s"] = kDeviceSeconds * double(state.iterations()) / wall;
}
// The iteration count is fixed, which bounds the run to three full boots.
BENCHMARK(BM_DeviceSecondsPerWallSecondWithAPpsContract)->Unit(benchmark::kSecond)->Iterations(3);

void BM_DeviceSecondsPerWallSecondOfTheUpdaterOnAPdCharger(benchmark::State& state) {
    constexpr double kDeviceSeconds = 30;
    double wall = 0;
    for (auto _ : state) {
        morvik::testing::BootSetup setup;
        setup.time_limit_s = kDeviceSeconds;
        // The parser returns an error text on failure and an empty optional on success, so a true
        // condition means the text was refused.
        if (sim::parts::parse_usb_source("pd:5V3A,9V3A",
                                         setup.values.of<sim::parts::UsbSource>())) {
            state.SkipWithError("bad --usb-input text");
        }
        const auto start = std::chrono::steady_clock::now();
        const auto run = morvik::testing::boot("morvik-updater", setup);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The serial log must show that the power service reached 9 V; otherwise the rate would
        // describe a different load.
        if (run.serial.find("USB PD Mode: 9.000V") == std::string::npos) {
            state.SkipWithError("no 9 V contract");
        }
    }
    state.counters["device_s_per_wall_s"] = kDeviceSeconds * double(state.iterations()) / wall;
}
BENCHMARK(BM_DeviceSecondsPerWallSecondOfTheUpdaterOnAPdCharger)
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
