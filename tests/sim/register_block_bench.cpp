// The cost of a register access to a chip model through the bus: a driver's read-modify-write
// of one of the RCC's late registers (APB3ENR), and a read of its first (CR).
#include <benchmark/benchmark.h>

#include <cstddef>

#include "sim/bus.h"
#include "sim/models/rcc.h"
#include "stm32u5/rcc.h"

namespace {

using R = stm32u5::rcc::Registers;
constexpr uint32_t kBase = 0x46020C00;

void RccReadModifyWrite(benchmark::State& state) {
    sim::Clock clock;
    sim::Bus bus(clock);
    sim::RccOptions options;
    sim::Rcc rcc(clock, options);
    bus.attach(kBase, sim::Rcc::kSize, rcc);
    const uint32_t offset = uint32_t(state.range(0));
    for (auto _ : state) {
        bus.write(kBase + offset, bus.read(kBase + offset, 4) ^ 2u, 4);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(RccReadModifyWrite)->Arg(offsetof(R, CR))->Arg(offsetof(R, APB3ENR));

} // namespace

BENCHMARK_MAIN();
