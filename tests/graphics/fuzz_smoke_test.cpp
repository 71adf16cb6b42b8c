// A fixed number of random mutations of a converted font through the loader's fuzz target
// (the libFuzzer build of the same target runs longer on demand, see CMakeLists.txt). With
// GRAPHICS_FUZZ_CORPUS set, the seed is written there as a starting corpus.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_binfont.h"

namespace {

TEST(BinFontFuzz, MutatedFontsAreRefusedOrLoad) {
    if (std::system("command -v lv_font_conv >/dev/null") != 0) {
        GTEST_SKIP() << "lv_font_conv is not installed (scripts/setup installs it)";
    }
    char pattern[] = "/tmp/font_fuzz_XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string seed_path = dir + "/seed.font";
    std::string convert =
        "lv_font_conv --font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf --size 13 "
        "--bpp 4 -r 0x41-0x5A -r 0x61-0x7A -r 0x410-0x413 -r 0x20AC --format bin -o " +
        seed_path;
    ASSERT_EQ(std::system(convert.c_str()), 0);
    std::ifstream f(seed_path, std::ios::binary);
    std::vector<uint8_t> seed{std::istreambuf_iterator<char>(f), {}};
    ASSERT_GT(seed.size(), 100u);
    if (const char* corpus = std::getenv("GRAPHICS_FUZZ_CORPUS")) {
        std::ofstream(std::string(corpus) + "/seed.font", std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
    }
    lv_font_t* font = lv_binfont_create_from_buffer(seed.data(), uint32_t(seed.size()));
    ASSERT_NE(font, nullptr); // the seed itself loads
    lv_binfont_destroy(font);
    std::mt19937 rng(1917);
    for (int run = 0; run < 3000; run++) {
        std::vector<uint8_t> in = seed;
        int n = 1 + int(rng() % 6);
        for (int i = 0; i < n; i++) {
            size_t at = rng() % in.size();
            switch (rng() % 3) {
            case 0:
                in[at] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:
                in[at] = uint8_t(rng());
                break;
            default:
                in[at] = rng() % 2 ? 0x00 : 0xFF;
                break;
            }
        }
        graphics_fuzz::binfont(in.data(), in.size());
    }
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
