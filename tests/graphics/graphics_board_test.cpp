// Both displays' screens built and rendered by an image on the board, their frames dumped as PNG
// pictures (beside the test binary) and compared with the expected pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "png.h"

namespace {

// The frame of one display from the report's "frame <name> <offset> <hex>" lines.
std::vector<uint8_t> frame(const morvik::testing::BootRun& run, const std::string& name) {
    std::vector<uint8_t> bytes;
    std::string prefix = "frame " + name + " ";
    for (const std::string& line : run.lines()) {
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        std::istringstream in(line.substr(prefix.size()));
        size_t offset = 0;
        std::string hex;
        in >> offset >> hex;
        EXPECT_EQ(offset, bytes.size());
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
    }
    return bytes;
}

void expect_picture(const std::vector<uint8_t>& bytes, uint32_t w, uint32_t h,
                    frame_dump::Format format, const std::string& name) {
    uint32_t bpp = format == frame_dump::Format::L8 ? 1 : 3;
    ASSERT_EQ(bytes.size(), size_t{w} * h * bpp);
    std::string error;
    std::string dumped = name + ".png";
    ASSERT_TRUE(frame_dump::write_png(dumped, bytes.data(), w, h, w * bpp, format, &error))
        << error;
    std::string expected_path = std::string(GRAPHICS_PICTURES) + "/" + name + ".png";
    if (std::getenv("MORVIK_UPDATE_PICTURES") != nullptr) {
        ASSERT_TRUE(
            frame_dump::write_png(expected_path, bytes.data(), w, h, w * bpp, format, &error))
            << error;
        return;
    }
    frame_dump::Picture expected;
    frame_dump::Picture actual;
    ASSERT_TRUE(frame_dump::read_png(expected_path, &expected, &error)) << error;
    ASSERT_TRUE(frame_dump::read_png(dumped, &actual, &error)) << error;
    EXPECT_TRUE(expected.width == actual.width && expected.height == actual.height &&
                expected.channels == actual.channels && expected.pixels == actual.pixels)
        << "frame differs from " << expected_path << "; see " << dumped;
}

TEST(GraphicsBoard, BothScreensAreBuiltRenderedAndDumped) {
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 5;
    morvik::testing::BootRun run = morvik::testing::boot("graphics_scenarios", setup);
    ASSERT_TRUE(run.line_after("done")) << run.semihost << run.serial;
    expect_picture(frame(run, "front"), 72, 16, frame_dump::Format::RGB888, "board_front_rgb888");
    expect_picture(frame(run, "back"), 160, 80, frame_dump::Format::L8, "board_back_l8");

    // Device time and heap figures are the benchmark's (graphics_board_bench); here only that
    // the scenario reported them.
    for (const char* prefix :
         {"heap scene ", "cycles/us ", "time front full ", "time back full ", "time back label "}) {
        EXPECT_TRUE(run.line_after(prefix)) << prefix;
    }
}

} // namespace
