// Event-loop dispatch cost per item: boots the runtime scenario image, which queues N
// messages and lets a level-triggered subscription take them one per loop iteration. The
// boot itself is the same for every N, so the per-item cost is the slope between counts
// (host time: code costs no device time on the board).
#include <benchmark/benchmark.h>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "runtime_scenarios.h"

namespace {

void BM_EventLoopDispatch(benchmark::State& state) {
    const auto count = uint16_t(state.range(0));
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    morvik::testing::write_nvm(
        setup.board_dir, {},
        {uint8_t(RuntimeScenario_bench_loop_dispatch), uint8_t(count), uint8_t(count >> 8)});
    for (auto _ : state) {
        auto boot = morvik::testing::boot("runtime_scenarios", setup);
        if (!boot.line_after("done")) {
            state.SkipWithError(
                ("the scenario did not finish: " + boot.outcome.last.detail).c_str());
            break;
        }
        state.counters["device_s"] = boot.outcome.last.device_seconds;
    }
}
BENCHMARK(BM_EventLoopDispatch)
    ->Arg(0)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(32000)
    ->Arg(64000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
