// Short runs of the fuzz targets over random mutations of small seeds (the libFuzzer builds of
// the same targets run longer on demand, see CMakeLists.txt). With TOOLBOX_FUZZ_CORPUS set, the
// seeds are written there as starting corpora.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "fuzz_targets.h"
#include "heatshrink_util.h"
#include "tar_util.h"

namespace {

std::vector<uint8_t> tar_seed() {
    // A GNU tar archive of three entries, made at build time by the test's CMake rule.
    std::ifstream f(TOOLBOX_TAR_SEED, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<uint8_t> heatshrink_seed() {
    std::string text;
    for (int i = 0; i < 60; ++i) {
        text += "line " + std::to_string(i % 7) + " of a resource file\n";
    }
    std::vector<uint8_t> packed = hstest::compress({text.begin(), text.end()}, 8, 4);
    packed.insert(packed.begin(), uint8_t(4 | (1 << 4))); // window 2^8, look-ahead 2^4
    return packed;
}

void mutate_and_run(const std::vector<uint8_t>& seed,
                    const std::function<void(const uint8_t*, size_t)>& target,
                    const char* corpus_name) {
    ASSERT_FALSE(seed.empty());
    if (const char* dir = std::getenv("TOOLBOX_FUZZ_CORPUS")) {
        std::ofstream(std::string(dir) + "/" + corpus_name, std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
    }
    target(seed.data(), seed.size());
    std::mt19937 rng(4711);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int runs = 0;
    while (std::chrono::steady_clock::now() < until && runs < 20000) {
        std::vector<uint8_t> in = seed;
        int n = 1 + int(rng() % 8);
        for (int i = 0; i < n && !in.empty(); ++i) {
            size_t at = rng() % in.size();
            switch (rng() % 4) {
            case 0:
                in[at] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:
                in[at] = uint8_t(rng());
                break;
            case 2:
                in[at] = rng() % 2 ? 0x00 : 0xFF;
                break;
            default:
                in.resize(at);
                break;
            }
        }
        target(in.data(), in.size());
        ++runs;
    }
    std::printf("%s: %d mutated inputs\n", corpus_name, runs);
}

TEST(ToolboxFuzzSmoke, TarReader) {
    mutate_and_run(tar_seed(), fuzz::tar_reader, "tar");
}

std::vector<uint8_t> gzip_seed() {
    std::string out = tartest::run("gzip -6 -c '" TOOLBOX_TAR_SEED "'");
    return {out.begin(), out.end()};
}

TEST(ToolboxFuzzSmoke, GzipStream) {
    mutate_and_run(gzip_seed(), fuzz::gzip_stream, "gzip");
}

TEST(ToolboxFuzzSmoke, HeatshrinkDecoder) {
    mutate_and_run(heatshrink_seed(), fuzz::heatshrink_decoder, "heatshrink");
}

} // namespace
