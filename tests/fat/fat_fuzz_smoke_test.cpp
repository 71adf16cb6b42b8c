// A short run of the image fuzz target over random mutations of its seeds (the libFuzzer build of
// the same target, fat_fuzz, runs longer on demand). With FAT_FUZZ_CORPUS set, the seeds are also
// written there as a starting corpus.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "fat_fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using namespace fattest;

TEST(FatFuzzSmoke, MutatedSeedsNeverCrashHangOrWriteWhileReading) {
    auto seeds = fuzz_seeds();
    ASSERT_EQ(seeds.size(), 5u);
    if (const char* dir = std::getenv("FAT_FUZZ_CORPUS")) {
        for (const auto& s : seeds) {
            std::ofstream(std::string(dir) + "/seed-" + s.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(s.input.data()),
                       std::streamsize(s.input.size()));
        }
    }
    for (const auto& s : seeds) {
        LLVMFuzzerTestOneInput(s.input.data(), s.input.size());
    }
    std::mt19937 rng(424242);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int runs = 0;
    while (std::chrono::steady_clock::now() < until && runs < 20000) {
        std::vector<uint8_t> in = seeds[rng() % seeds.size()].input;
        int kind = int(rng() % 4);
        int n = 1 + int(rng() % 12);
        for (int i = 0; i < n; ++i) {
            size_t at = 4 + rng() % (in.size() - 4);
            switch (kind) {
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
                if (i == 0) {
                    in.resize(4 + rng() % (in.size() - 4)); // shorter image
                    in[0] = uint8_t(rng());                 // and another drive size
                }
                break;
            }
            if (in.size() <= 4) {
                break;
            }
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
        ++runs;
    }
    std::printf("fuzz smoke: %d mutated images\n", runs);
}

} // namespace
