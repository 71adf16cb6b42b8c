// Decoder throughput on the host (not a test): our heatshrink decoder against zlib's inflate on
// the same 4 MiB of resource-like data, both through whole-buffer loops of 16 KiB input pieces.
//   build/tests/toolbox/toolbox_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <zlib.h>

#include "heatshrink_util.h"

namespace {

// Measures decoding speed over one shared input. The data is generated once, each benchmark
// compresses it before its timed loop, and the loop then decodes the packed bytes again and again.
// Speed is counted in decoded bytes, and the ratio counter is packed size over plain size, so
// smaller means better compression.
std::vector<uint8_t> resource_data() {
    // Text-like records with some noise: compresses about as well as fonts and scene files.
    std::mt19937 rng(11);
    std::vector<uint8_t> v;
    const char* words[] = {"label", "image", "font", "frame", "scene", "value", "0x", "\n"};
    while (v.size() < (4u << 20)) {
        const char* w = words[rng() % 8];
        v.insert(v.end(), w, w + std::strlen(w));
        // About one separator in three is a random byte, the rest are spaces.
        v.push_back(uint8_t(rng() % 3 == 0 ? rng() : ' '));
    }
    return v;
}

const std::vector<uint8_t>& plain() {
    // Built on the first call, which both benchmarks make before their loops, so generating it is
    // not timed.
    static const std::vector<uint8_t> data = resource_data();
    return data;
}

void BM_HeatshrinkDecode(benchmark::State& state) {
    uint8_t w = uint8_t(state.range(0));
    uint8_t l = uint8_t(state.range(1));
    std::vector<uint8_t> packed = hstest::compress(plain(), w, l);
    for (auto _ : state) {
        std::vector<uint8_t> out;
        // Avoids regrowth while decoding, though this one allocation is part of the measured time.
        out.reserve(plain().size());
        hstest::decompress(packed, w, l, out, 16384, 16384, 16384);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain().size()));
    state.counters["ratio"] = double(packed.size()) / double(plain().size());
}
BENCHMARK(BM_HeatshrinkDecode)->Args({8, 4})->Args({13, 4})->Args({15, 6});

void BM_ZlibInflate(benchmark::State& state) {
    uLongf packed_size = compressBound(uLong(plain().size()));
    std::vector<uint8_t> packed(packed_size);
    // packed_size goes in as the buffer's capacity and comes back as the length used, to which
    // packed is then cut.
    compress2(packed.data(), &packed_size, plain().data(), uLong(plain().size()), 6);
    packed.resize(packed_size);
    std::vector<uint8_t> out(plain().size());
    for (auto _ : state) {
        // Zeroed allocator fields make zlib use its default allocation functions.
        z_stream s{};
        inflateInit(&s);
        s.next_out = out.data();
        // There is room for the whole output from the start, so a single inflate call can use up
        // its input piece and needs no inner loop.
        s.avail_out = uInt(out.size());
        for (size_t at = 0; at < packed.size(); at += 16384) {
            s.next_in = packed.data() + at;
            s.avail_in = uInt(std::min<size_t>(16384, packed.size() - at));
            inflate(&s, Z_NO_FLUSH);
        }
        inflateEnd(&s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain().size()));
    state.counters["ratio"] = double(packed.size()) / double(plain().size());
}
BENCHMARK(BM_ZlibInflate);

} // namespace

BENCHMARK_MAIN();
