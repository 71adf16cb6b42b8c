// Unpacking a 20 MB resource archive (plain, gzip, heatshrink) on the board onto a card image
// through the storage service (not a test): device time of the unpack as the image measures it,
// wall time of the whole boot, and the runtime heap's peak during the unpack.
//   build/tests/toolbox/unpack_board_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "boot_harness.h"
#include "device_log.h"
#include "heatshrink_util.h"
#include "nvm_fixture.h"
#include "storage_test_util.h"
#include "toolbox_card_scenarios.h"

namespace fs = std::filesystem;

namespace {

// A file that can't be opened comes back as an empty string, because the stream iterator is then
// at its end from the start.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// 200 files of 100 KB of font- and scene-like bytes, in 10 folders, as GNU tar writes them.
const std::string& resource_tar() {
    // The static lambda runs on the first call, and later calls get the same string, so the three
    // archive kinds pack identical bytes. The folder on disk is gone again before it returns.
    static const std::string tar = [] {
        const fs::path dir = fs::temp_directory_path() / "unpack-board-bench";
        // Leftovers of an interrupted run would otherwise end up in the archive.
        fs::remove_all(dir);
        // A fixed seed gives the same files on each run, which keeps archive sizes and times
        // comparable.
        std::mt19937 rng(8);
        for (int i = 0; i < 200; ++i) {
            // The last digit of i picks the folder: file 57 goes to res/folder7/file57.bin.
            const fs::path file = dir / "res" / ("folder" + std::to_string(i % 10)) /
                                  ("file" + std::to_string(i) + ".bin");
            fs::create_directories(file.parent_path());
            std::string data(100 * 1024, '\0');
            for (size_t j = 0; j < data.size(); ++j) {
                // About one byte in four is random and the others follow a repeating 12-character
                // phrase by position, so the data compresses, but not to almost nothing.
                data[j] = rng() % 4 == 0 ? char(rng()) : char("glyph frame "[j % 12]);
            }
            // The temporary stream closes at the end of the statement, so the bytes are on disk
            // before tar reads them.
            std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        }
        // With -C the entry names start at res/ instead of carrying the host's temporary path.
        storage_test::run("tar --format=gnu -cf '" + (dir / "r.tar").string() + "' -C '" +
                          dir.string() + "' res");
        std::string bytes = slurp(dir / "r.tar");
        fs::remove_all(dir);
        return bytes;
    }();
    return tar;
}

// 0 plain, 1 gzip -6, 2 heatshrink 2^13/2^4.
std::string archive_file(int kind) {
    const std::string& tar = resource_tar();
    if (kind == 0) {
        return tar;
    }
    if (kind == 1) {
        // The tar is written out once more because resource_tar() has already deleted its own
        // copy.
        const fs::path p = fs::temp_directory_path() / "unpack-board-bench.tar";
        std::ofstream(p, std::ios::binary).write(tar.data(), std::streamsize(tar.size()));
        std::string gz;
        storage_test::run("gzip -6 -c '" + p.string() + "' 2>/dev/null", &gz);
        fs::remove(p);
        return gz;
    }
    // The last two header bytes repeat the parameters given to compress() below, a window of 2^13
    // = 8192 bytes and a lookahead of 2^4 = 16. Change both places together.
    std::string out = {'H', 'S', 'D', 'S', 1, 13, 4};
    const std::vector<uint8_t> packed = hstest::compress({tar.begin(), tar.end()}, 13, 4);
    return out.append(packed.begin(), packed.end());
}

void UnpackOnTheBoard(benchmark::State& state) {
    // Packing happens once, ahead of the loop, and is not part of any measurement.
    const std::string file = archive_file(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = morvik::testing::fresh_board_dir();
        const fs::path card = dir / sim::parts::kCardImageFile;
        storage_test::run(storage_test::card_tool() + " create '" + card.string() + "' 300M");
        const fs::path local = dir / "archive";
        std::ofstream(local, std::ios::binary).write(file.data(), std::streamsize(file.size()));
        // The folder has to exist on the card before the archive is put into it.
        storage_test::run(storage_test::card_tool() + " mkdir '" + card.string() + ":/ext/in'");
        storage_test::run(storage_test::card_tool() + " put '" + local.string() + "' '" +
                          card.string() + ":/ext/in/archive'");
        morvik::testing::BootSetup setup;
        setup.board_dir = dir;
        setup.time_limit_s = 600;
        // The scenario number reaches the image through the NVM contents, so it must be written
        // before the boot.
        morvik::testing::write_nvm(dir, {}, {uint8_t(ToolboxCardScenario::Bench)});
        state.ResumeTiming();
        // Wall time covers the whole boot() call, including start-up and mounting, and not just
        // the unpack that the image times itself.
        const auto start = std::chrono::steady_clock::now();
        const auto run = morvik::testing::boot("toolbox_card_scenarios", setup);
        const double wall_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // These stay 0 when no log line matches. Other "Test" lines fail at the first literal word
        // of the format and leave the values alone.
        int unpacked = 0;
        unsigned long ms = 0, peak = 0;
        for (const auto& entry : morvik::testing::parse_log(run.serial)) {
            if (entry.tag == "Test") {
                std::sscanf(entry.message.c_str(), "bench archive unpacked %d ms %lu heap peak %lu",
                            &unpacked, &ms, &peak);
            }
        }
        // This also catches a run that ended before it printed the result line. The serial log is
        // then the one trace of what happened.
        if (unpacked != 1) {
            std::fputs(run.serial.c_str(), stderr);
            state.SkipWithError("the unpack failed on the board");
            return;
        }
        // The reported time is the image's own figure: 8000 ms becomes 8 s.
        state.SetIterationTime(double(ms) / 1000);
        state.counters["device_s"] = double(ms) / 1000;
        state.counters["wall_s"] = wall_s;
        state.counters["heap_peak_bytes"] = double(peak);
        state.counters["archive_bytes"] = double(file.size());
        // Bytes / 1000 / ms equals MB/s: 20,000,000 bytes in 10,000 ms give 2. It counts unpacked
        // bytes, so the three kinds can be compared directly.
        state.counters["MB_per_device_s"] = double(resource_tar().size()) / 1e3 / double(ms);
        fs::remove_all(dir);
    }
}
// Manual time makes the library report device time instead of host time. One iteration is set
// because each one builds a card and boots a board.
BENCHMARK(UnpackOnTheBoard)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("plain_gzip_heatshrink")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
