// The whole update on the board (not a test): a package with a 1 MiB firmware, two 1.5 MiB
// co-processor images and a 20 MB resource archive, made by morvik-package, installed by the
// updater's services. Reports the device time of every stage (from the worker's stage lines),
// the wall time of the run, device seconds per wall second, and the heap's peak against its
// size. The stage times are the device's own ticks, which stand still while a flash page is
// erased and written with interrupts held off (as on the device); ticks_lost_s is the board's
// device time of the run less the device's last tick.
//   build/tests/update/update_board_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "boot_harness.h"
#include "device_log.h"
#include "storage_test_util.h"

namespace fs = std::filesystem;

namespace {

void write_random(const fs::path& path, size_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        c = char(gen());
    }
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

std::string build_dir() {
    const char* dir = getenv("MORVIK_BUILD_DIR");
    return dir != nullptr ? dir : MORVIK_BUILD_DIR_DEFAULT;
}

void WholeUpdateOnTheBoard(benchmark::State& state) {
    const fs::path in = fs::temp_directory_path() / "update-board-bench";
    fs::remove_all(in);
    write_random(in / "firmware.bin", 1024 * 1024, 1);
    write_random(in / "sil_fw.rps", 1536 * 1024, 2);
    write_random(in / "sil_radio.rps", 1536 * 1024, 3);
    write_random(in / "stage.bin", 256, 4);
    // 20 MB of resources: 200 files of 100 KB in 10 folders.
    for (int i = 0; i < 200; ++i) {
        write_random(in / "res" / ("folder" + std::to_string(i % 10)) /
                         ("file" + std::to_string(i) + ".bin"),
                     100 * 1000, unsigned(10 + i));
    }
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = morvik::testing::fresh_board_dir();
        const fs::path card = dir / sim::parts::kCardImageFile;
        storage_test::create_card(card, "300M");
        std::string out;
        const int built = storage_test::run(
            build_dir() + "/tools/update_package/morvik-package --firmware " +
                (in / "firmware.bin").string() + " --sil-fw " + (in / "sil_fw.rps").string() +
                " --sil-radio " + (in / "sil_radio.rps").string() + " --resources " +
                (in / "res").string() + " --stage " + (in / "stage.bin").string() + " --card " +
                card.string() + " 2>&1",
            &out);
        if (built != 0) {
            state.SkipWithError(("morvik-package failed: " + out).c_str());
            return;
        }
        morvik::testing::BootSetup setup;
        setup.board_dir = dir;
        setup.time_limit_s = 900;
        setup.boots.reset();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const auto run = morvik::testing::boot("update_board_image", setup);
        const double wall_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        if (!run.outcome.update_completed) {
            std::fputs(run.serial.c_str(), stderr);
            state.SkipWithError("the update did not complete");
            return;
        }
        // Device time per stage, from one stage line to the next.
        std::map<int, double> stage_s;
        int stage = 0;
        uint32_t since = 0;
        unsigned lowest_free = 0, heap = 0;
        uint32_t last_tick = 0;
        for (const auto& e : morvik::testing::parse_log(run.serial)) {
            last_tick = e.tick > last_tick ? e.tick : last_tick;
            int s = 0, p = 0;
            if (e.tag == "UpdExecWorker" &&
                std::sscanf(e.message.c_str(), "Stage %d, progress %d", &s, &p) == 2) {
                if (stage != 0) {
                    stage_s[stage] += double(e.tick - since) / 1000;
                }
                stage = s;
                since = e.tick;
            } else if (e.tag == "Test") {
                std::sscanf(e.message.c_str(), "heap lowest free %u of %u", &lowest_free, &heap);
            }
        }
        double update_s = 0;
        for (const auto& [s, seconds] : stage_s) {
            state.counters["stage" + std::to_string(s) + "_device_s"] = seconds;
            update_s += seconds;
        }
        state.SetIterationTime(update_s);
        state.counters["update_device_s"] = update_s;
        state.counters["run_device_s"] = run.outcome.device_seconds;
        state.counters["ticks_lost_s"] = run.outcome.device_seconds - double(last_tick) / 1000;
        state.counters["wall_s"] = wall_s;
        state.counters["device_s_per_wall_s"] = run.outcome.device_seconds / wall_s;
        state.counters["heap_peak_bytes"] = double(heap - lowest_free);
        state.counters["heap_bytes"] = double(heap);
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    fs::remove_all(in);
}
BENCHMARK(WholeUpdateOnTheBoard)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
