// Cost of one log entry: suppressed by its level, and printed (formatted into a string and
// handed to one handler in three calls). The kernel and mutex are the host fakes, so the
// figures are the log's own work.
#include <benchmark/benchmark.h>

#include "core/log.h"
#include "log_fakes.h"

namespace {

void count_bytes(const uint8_t*, size_t size, void* context) {
    *static_cast<size_t*>(context) += size;
}

void BM_LogSuppressed(benchmark::State& state) {
    mavo_log_init();
    for (auto _ : state) {
        mavo_log_print_format(MavoLogLevelDebug, "Storage", "Mounted %s in %lu ms", "/ext", 12ul);
    }
}
BENCHMARK(BM_LogSuppressed);

void BM_LogPrinted(benchmark::State& state) {
    mavo_log_init();
    size_t bytes = 0;
    mavo_log_add_handler({count_bytes, &bytes});
    for (auto _ : state) {
        kernel.tick++;
        mavo_log_print_format(MavoLogLevelInfo, "Storage", "Mounted %s in %lu ms", "/ext", 12ul);
    }
    benchmark::DoNotOptimize(bytes);
    mavo_log_remove_handler({count_bytes, &bytes});
}
BENCHMARK(BM_LogPrinted);

} // namespace

BENCHMARK_MAIN();
