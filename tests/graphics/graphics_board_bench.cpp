// The graphics library on the board (not a test): the device time of a full frame of each
// display's screen and of redrawing one changed label, as the image measures them with the
// core's cycle counter, and the heap the screens' objects take against the runtime heap.
//   build/tests/graphics/graphics_board_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "boot_harness.h"

namespace {

void ScreensOnTheBoard(benchmark::State& state) {
    for (auto _ : state) {
        morvik::testing::BootSetup setup;
        setup.board_dir = morvik::testing::fresh_board_dir();
        setup.time_limit_s = 5;
        const auto run = morvik::testing::boot("graphics_scenarios", setup);
        unsigned per_us = 0, front = 0, back = 0, label = 0, scene = 0, buffers = 0, heap = 0;
        auto number = [&run](const char* prefix, unsigned* out) {
            auto line = run.line_after(prefix);
            return line && std::sscanf(line->c_str(), "%u", out) == 1;
        };
        auto heap_line = run.line_after("heap scene ");
        if (!number("cycles/us ", &per_us) || !number("time front full ", &front) ||
            !number("time back full ", &back) || !number("time back label ", &label) ||
            !heap_line ||
            std::sscanf(heap_line->c_str(), "%u buffers %u total %u", &scene, &buffers, &heap) !=
                3 ||
            per_us == 0) {
            std::fputs(run.semihost.c_str(), stderr);
            state.SkipWithError("the scenario did not report its figures");
            return;
        }
        state.SetIterationTime(double(back) / per_us / 1e6);
        state.counters["front_full_us"] = double(front) / per_us;
        state.counters["back_full_us"] = double(back) / per_us;
        state.counters["back_label_us"] = double(label) / per_us;
        state.counters["back_full_of_16ms"] = double(back) / per_us / 16000;
        state.counters["scene_heap_bytes"] = scene;
        state.counters["frame_buffer_bytes"] = buffers;
        state.counters["heap_bytes"] = heap;
    }
}
BENCHMARK(ScreensOnTheBoard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
