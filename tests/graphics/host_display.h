// A display on the host for tests: a frame buffer, a flush callback that records the flushed
// areas, a tick the test moves by hand, and picture comparison with the expected pictures in
// tests/graphics/pictures (MORVIK_UPDATE_PICTURES=1 writes them from the frames instead).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lvgl.h"
#include "png.h"

namespace graphics_test {

inline uint32_t g_tick = 0;

inline uint32_t tick() {
    return g_tick;
}

struct HostDisplay {
    lv_display_t* disp = nullptr;
    std::vector<uint8_t> buf;
    std::vector<lv_area_t> flushed;
    int32_t width;
    int32_t height;
    lv_color_format_t cf;

    HostDisplay(int32_t w, int32_t h, lv_color_format_t format) : width(w), height(h), cf(format) {
        disp = lv_display_create(w, h);
        lv_display_set_color_format(disp, format);
        buf.assign(static_cast<size_t>(w * h) * lv_color_format_get_size(format), 0xA5);
        lv_display_set_buffers(disp, buf.data(), nullptr, static_cast<uint32_t>(buf.size()),
                               LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_display_set_user_data(disp, this);
        lv_display_set_flush_cb(disp, [](lv_display_t* d, const lv_area_t* area, uint8_t* px) {
            auto* self = static_cast<HostDisplay*>(lv_display_get_user_data(d));
            EXPECT_EQ(px, self->buf.data());
            self->flushed.push_back(*area);
            lv_display_flush_ready(d);
        });
    }

    uint32_t bpp() const { return lv_color_format_get_size(cf); }

    const uint8_t* pixel(int32_t x, int32_t y) const {
        return &buf[(static_cast<size_t>(y) * width + x) * bpp()];
    }

    frame_dump::Picture picture() const {
        return frame_dump::from_frame(buf.data(), width, height, width * bpp(),
                                      cf == LV_COLOR_FORMAT_L8 ? frame_dump::Format::L8
                                                               : frame_dump::Format::RGB888);
    }

    // Compares the frame with pictures/<name>.png; a differing frame is written beside the
    // test binary as <name>.actual.png.
    void expect_picture(const std::string& name) const {
        std::string expected_path = std::string(GRAPHICS_PICTURES) + "/" + name + ".png";
        std::string error;
        frame_dump::Format format =
            cf == LV_COLOR_FORMAT_L8 ? frame_dump::Format::L8 : frame_dump::Format::RGB888;
        if (std::getenv("MORVIK_UPDATE_PICTURES") != nullptr) {
            ASSERT_TRUE(frame_dump::write_png(expected_path, buf.data(), width, height,
                                              width * bpp(), format, &error))
                << error;
            return;
        }
        frame_dump::Picture expected;
        ASSERT_TRUE(frame_dump::read_png(expected_path, &expected, &error)) << error;
        frame_dump::Picture actual = picture();
        bool same = expected.width == actual.width && expected.height == actual.height &&
                    expected.channels == actual.channels && expected.pixels == actual.pixels;
        if (!same) {
            std::string out = name + ".actual.png";
            frame_dump::write_png(out, buf.data(), width, height, width * bpp(), format, &error);
            ADD_FAILURE() << "frame differs from " << expected_path << "; written to " << out;
        }
    }
};

// Every test starts with a fresh library.
class GraphicsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_tick = 0;
        lv_init();
        lv_tick_set_cb(tick);
    }
    void TearDown() override { lv_deinit(); }
};

} // namespace graphics_test
