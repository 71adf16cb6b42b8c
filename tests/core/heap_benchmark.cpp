// Cost of one allocation and release against the number of free blocks the first-fit walk
// passes. Holes of 16 bytes sit in front of the large free rest; a 64-byte request skips all
// of them, and so does its release on the way to its place in the address-ordered list.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <vector>

#include "core/heap_first_fit.h"

namespace {

constexpr size_t kRegionSize = 4 << 20;

struct FragmentedHeap {
    explicit FragmentedHeap(size_t holes) {
        void* p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        memory = static_cast<uint8_t*>(p);
        heap.init({uintptr_t(memory), kRegionSize});
        std::vector<void*> blocks;
        mavo::HeapFailure failure;
        for (size_t i = 0; i < 2 * holes; i++) {
            blocks.push_back(heap.allocate(8, nullptr, &failure));
        }
        for (size_t i = 0; i < blocks.size(); i += 2) {
            heap.release(blocks[i], nullptr);
        }
    }
    ~FragmentedHeap() { munmap(memory, kRegionSize); }

    uint8_t* memory;
    mavo::FirstFitHeap heap;
};

void BM_AllocateReleasePastFreeBlocks(benchmark::State& state) {
    FragmentedHeap fragmented(size_t(state.range(0)));
    mavo::HeapFailure failure;
    for (auto _ : state) {
        void* p = fragmented.heap.allocate(64, nullptr, &failure);
        benchmark::DoNotOptimize(p);
        fragmented.heap.release(p, nullptr);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AllocateReleasePastFreeBlocks)->RangeMultiplier(4)->Range(1, 4096)->Complexity();

void BM_AllocateReleaseInTheFirstHole(benchmark::State& state) {
    FragmentedHeap fragmented(size_t(state.range(0)));
    mavo::HeapFailure failure;
    for (auto _ : state) {
        void* p = fragmented.heap.allocate(8, nullptr, &failure);
        benchmark::DoNotOptimize(p);
        fragmented.heap.release(p, nullptr);
    }
}
BENCHMARK(BM_AllocateReleaseInTheFirstHole)->RangeMultiplier(16)->Range(1, 4096);

} // namespace

BENCHMARK_MAIN();
