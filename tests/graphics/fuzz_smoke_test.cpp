// A fixed number of random mutations of a converted font and of converted images through the
// font loader's and the image decoder's fuzz targets (the libFuzzer builds of the same targets
// run longer on demand, see CMakeLists.txt). With GRAPHICS_FUZZ_CORPUS set, the seeds are
// written there as a starting corpus.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_binfont.h"
#include "fuzz_image.h"
#include "image_convert.h"

namespace {

std::vector<uint8_t> mutate(const std::vector<uint8_t>& seed, std::mt19937& rng) {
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
    return in;
}

void write_seed(const std::string& name, const std::vector<uint8_t>& seed) {
    if (const char* corpus = std::getenv("GRAPHICS_FUZZ_CORPUS")) {
        std::ofstream(std::string(corpus) + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
    }
}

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
    write_seed("seed.font", seed);
    lv_font_t* font = lv_binfont_create_from_buffer(seed.data(), uint32_t(seed.size()));
    ASSERT_NE(font, nullptr); // the seed itself loads
    lv_binfont_destroy(font);
    std::mt19937 rng(1917);
    for (int run = 0; run < 3000; run++) {
        std::vector<uint8_t> in = mutate(seed, rng);
        graphics_fuzz::binfont(in.data(), in.size());
    }
    std::system(("rm -rf " + dir).c_str());
}

// Seeds: a small picture in every colour format the converter writes, and a compressed file.
TEST(ImageFuzz, MutatedImagesAreRefusedOrDecode) {
    frame_dump::Picture picture;
    picture.width = 5;
    picture.height = 3;
    picture.channels = 3;
    for (uint32_t i = 0; i < 15; i++) {
        picture.pixels.insert(picture.pixels.end(), {uint8_t(i * 60), uint8_t(i % 3 * 90), 7});
        picture.alpha.push_back(uint8_t(255 - i * 10));
    }
    std::vector<std::vector<uint8_t>> seeds;
    for (const char* format : {"L8", "AL88", "I1", "I2", "I4", "I8", "A1", "A4", "A8", "RGB565",
                               "RGB888", "ARGB8888", "XRGB8888"}) {
        frame_dump::Picture p = picture;
        if (std::string(format) == "I1" || std::string(format) == "I2") {
            p.pixels.assign(p.pixels.size(), 9); // few colours
            p.alpha.clear();
        }
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(
            image_convert::encode(p, image_convert::format_from_name(format), &bytes, &error))
            << format << ": " << error;
        seeds.push_back(bytes);
    }
    std::vector<uint8_t> compressed = seeds.back();
    compressed[2] |= LV_IMAGE_FLAGS_COMPRESSED;
    seeds.push_back(compressed);
    for (size_t i = 0; i < seeds.size(); i++) {
        write_seed("seed" + std::to_string(i) + ".image", seeds[i]);
        graphics_fuzz::image(seeds[i].data(), seeds[i].size());
    }
    std::mt19937 rng(1919);
    for (int run = 0; run < 6000; run++) {
        std::vector<uint8_t> in = mutate(seeds[run % seeds.size()], rng);
        graphics_fuzz::image(in.data(), in.size());
    }
}

} // namespace
