// Unpacking a 20 MB resource archive (plain, gzip, heatshrink) with the toolbox on the host,
// onto the storage API played in memory (not a test): wall time and the runtime heap's peak.
// The same on the board, in device time onto a card image, waits for the storage service.
//   build/tests/toolbox/unpack_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "heatshrink_util.h"
#include "tar_util.h"
#include "toolbox/tar/tar_archive.h"
#include "toolbox_fakes.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// 200 files of 100 KB of font- and scene-like bytes, in 10 folders.
const std::string& resource_tar() {
    // Built on the first call and kept, so all three kinds pack the same bytes and the tree is
    // made only once per process.
    static const std::string tar = [] {
        fs::path dir = fs::temp_directory_path() / "unpack-bench";
        fs::remove_all(dir);
        std::mt19937 rng(8);
        for (int i = 0; i < 200; ++i) {
            fs::path file = dir / "res" / ("folder" + std::to_string(i % 10)) /
                            ("file" + std::to_string(i) + ".bin");
            fs::create_directories(file.parent_path());
            std::string data(100 * 1024, '\0');
            for (size_t j = 0; j < data.size(); ++j) {
                // About a quarter of the bytes are random and the rest come from a 12-character
                // text, so the data compresses, but only in part. The seed is fixed, so runs are
                // comparable.
                data[j] = rng() % 4 == 0 ? char(rng()) : char("glyph frame "[j % 12]);
            }
            std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        }
        tartest::run("tar --format=gnu -cf '" + (dir / "r.tar").string() + "' -C '" + dir.string() +
                     "' res");
        std::string bytes = slurp(dir / "r.tar");
        fs::remove_all(dir);
        return bytes;
    }();
    return tar;
}

// Kind 0 is the tar itself, 1 the tar through gzip -6, and 2 heatshrink with window 2^13 and
// look-ahead 2^4 behind its seven-byte header.
std::vector<uint8_t> archive_file(int kind) {
    const std::string& tar = resource_tar();
    if (kind == 0) {
        return {tar.begin(), tar.end()};
    }
    if (kind == 1) {
        fs::path p = fs::temp_directory_path() / "unpack-bench.tar";
        std::ofstream(p, std::ios::binary).write(tar.data(), std::streamsize(tar.size()));
        std::string gz = tartest::run("gzip -6 -c '" + p.string() + "'");
        fs::remove(p);
        return {gz.begin(), gz.end()};
    }
    std::vector<uint8_t> out = {'H', 'S', 'D', 'S', 1, 13, 4};
    std::vector<uint8_t> packed = hstest::compress({tar.begin(), tar.end()}, 13, 4);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

void BM_Unpack(benchmark::State& state) {
    std::vector<uint8_t> file = archive_file(int(state.range(0)));
    size_t peak = 0;
    for (auto _ : state) {
        // Filling the in-memory storage copies the whole archive, which should not count as
        // unpacking time.
        state.PauseTiming();
        Storage storage;
        storage.files["/ext/archive"] = file;
        // The peak only ever rises, so it is pulled down to the present use before each round; the
        // base subtracted later then leaves what this unpacking added.
        toolboxtest::fakes.heap_peak = toolboxtest::fakes.heap_bytes;
        size_t base = toolboxtest::fakes.heap_bytes;
        state.ResumeTiming();
        TarArchive* a = tar_archive_alloc(&storage);
        bool ok = tar_archive_open(a, "/ext/archive", TarOpenModeReadAuto) &&
                  tar_archive_unpack_to(a, "/ext/res", nullptr);
        tar_archive_free(a);
        state.PauseTiming();
        // The 200 unpacked files plus the archive itself. Folders are kept in a separate set and
        // don't count here.
        if (!ok || storage.files.size() != 201) {
            state.SkipWithError("unpack failed");
        }
        // Set anew in each round, so the counter shows the last one.
        peak = toolboxtest::fakes.heap_peak - base;
        state.ResumeTiming();
    }
    // Counts the uncompressed tar for each kind, so the throughput figures can be compared
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(resource_tar().size()));
    state.counters["heap_peak_bytes"] = double(peak);
    state.counters["archive_bytes"] = double(file.size());
}
// The arguments are the kinds of archive_file, with three rounds each.
BENCHMARK(BM_Unpack)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
