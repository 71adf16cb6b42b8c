// Rendering: frames compared with the expected pictures in pictures/, and which areas a
// change redraws.
#include <algorithm>

#include "host_display.h"

namespace graphics_test {
namespace {

class RenderTest : public GraphicsTest {};

lv_obj_t* white_label(lv_obj_t* parent, const char* text, int32_t x, int32_t y) {
    lv_obj_t* label = lv_label_create(parent);
    lv_label_set_text(label, text);
    lv_obj_set_style_text_color(label, lv_color_white(), 0);
    lv_obj_set_pos(label, x, y);
    return label;
}

TEST_F(RenderTest, GlyphsSitOnTheBaseLine) {
    HostDisplay d(24, 9, LV_COLOR_FORMAT_L8);
    white_label(lv_display_get_screen_active(d.disp), "Ag.", 1, 1);
    lv_refr_now(d.disp);
    // Line of 7 from y = 1, base line 1 above its bottom: letters fill rows 2 to 6.
    for (int32_t x = 0; x < 24; x++) {
        EXPECT_EQ(*d.pixel(x, 1), 0) << x;
        EXPECT_EQ(*d.pixel(x, 7), 0) << x;
    }
    EXPECT_EQ(*d.pixel(2, 2), 255);  // the apex of the A
    EXPECT_EQ(*d.pixel(10, 6), 255); // the full stop, 8 pixels on, at the base line
    EXPECT_EQ(*d.pixel(10, 5), 0);
    d.expect_picture("glyph_baseline_l8");
}

// A rounded, bordered box half off the top-left corner and a text running off the right edge.
void edge_scene(lv_display_t* disp) {
    lv_obj_t* box = lv_obj_create(lv_display_get_screen_active(disp));
    lv_obj_set_pos(box, -4, -3);
    lv_obj_set_size(box, 12, 9);
    lv_obj_set_style_bg_color(box, lv_color_hex(0xC02010), 0);
    lv_obj_set_style_bg_opa(box, LV_OPA_COVER, 0);
    lv_obj_set_style_border_color(box, lv_color_hex(0x20E040), 0);
    lv_obj_set_style_border_width(box, 1, 0);
    lv_obj_set_style_radius(box, 3, 0);
    lv_obj_t* label = white_label(lv_display_get_screen_active(disp), "XYZ", 11, 1);
    lv_obj_set_style_text_opa(label, LV_OPA_50, 0);
}

TEST_F(RenderTest, ClippingAtTheDisplayEdgeRgb888) {
    HostDisplay d(16, 8, LV_COLOR_FORMAT_RGB888);
    edge_scene(d.disp);
    lv_refr_now(d.disp);
    // Blue, green, red in memory: the box's fill.
    const uint8_t* fill = d.pixel(3, 3);
    EXPECT_EQ(fill[0], 0x10);
    EXPECT_EQ(fill[1], 0x20);
    EXPECT_EQ(fill[2], 0xC0);
    d.expect_picture("edge_clip_rgb888");
}

TEST_F(RenderTest, TheSameSceneOnL8IsItsLuminance) {
    HostDisplay d(16, 8, LV_COLOR_FORMAT_L8);
    edge_scene(d.disp);
    lv_refr_now(d.disp);
    EXPECT_EQ(*d.pixel(3, 3), lv_color_luminance(lv_color_hex(0xC02010)));
    d.expect_picture("edge_clip_l8");
}

TEST_F(RenderTest, AChangeRedrawsAndFlushesOnlyItsArea) {
    HostDisplay d(40, 10, LV_COLOR_FORMAT_L8);
    lv_obj_t* screen = lv_display_get_screen_active(d.disp);
    lv_obj_t* left = white_label(screen, "ABC", 1, 1);
    white_label(screen, "XYZ", 24, 1);
    lv_refr_now(d.disp);
    ASSERT_EQ(d.flushed.size(), 1u); // the first frame is the whole display
    EXPECT_EQ(lv_area_get_width(&d.flushed[0]), 40);
    std::vector<uint8_t> before = d.buf;
    // Mark every pixel: what is not redrawn keeps the mark.
    std::fill(d.buf.begin(), d.buf.end(), 0x77);
    d.flushed.clear();
    lv_label_set_text(left, "AB");
    lv_refr_now(d.disp);
    ASSERT_EQ(d.flushed.size(), 1u);
    lv_area_t a = d.flushed[0];
    EXPECT_EQ(a.x1, 1); // the old, wider text's area
    EXPECT_EQ(a.y1, 1);
    EXPECT_EQ(a.x2, 1 + 12 - 1);
    EXPECT_EQ(a.y2, 1 + 7 - 1);
    for (int32_t y = 0; y < 10; y++) {
        for (int32_t x = 0; x < 40; x++) {
            bool inside = x >= a.x1 && x <= a.x2 && y >= a.y1 && y <= a.y2;
            if (!inside) {
                ASSERT_EQ(*d.pixel(x, y), 0x77) << x << "," << y;
            } else {
                ASSERT_NE(*d.pixel(x, y), 0x77) << x << "," << y;
            }
        }
    }
    // "C" is gone, "AB" drawn as before.
    EXPECT_EQ(*d.pixel(2, 2), before[2 * 1 + 2 * 40]);
    for (int32_t x = 9; x <= 11; x++) {
        for (int32_t y = 1; y <= 7; y++) {
            EXPECT_EQ(*d.pixel(x, y), 0) << x << "," << y;
        }
    }
    // Nothing changed: nothing is rendered or flushed.
    d.flushed.clear();
    lv_refr_now(d.disp);
    EXPECT_TRUE(d.flushed.empty());
}

// A rounded box with a border and an outline away from it, and a square box whose
// half-transparent outline touches it (its corners rounded by the outline only).
TEST_F(RenderTest, OutlinesSurroundTheirObjectsAndAreRedrawnWithThem) {
    HostDisplay d(30, 14, LV_COLOR_FORMAT_L8);
    lv_obj_t* screen = lv_display_get_screen_active(d.disp);
    lv_obj_t* boxes[2];
    for (auto*& box : boxes) {
        box = lv_obj_create(screen);
        lv_obj_set_size(box, 9, 6);
        lv_obj_set_style_bg_color(box, lv_color_hex(0x606060), 0);
        lv_obj_set_style_bg_opa(box, LV_OPA_COVER, 0);
        lv_obj_set_style_outline_color(box, lv_color_white(), 0);
    }
    lv_obj_set_pos(boxes[0], 4, 4);
    lv_obj_set_style_radius(boxes[0], 2, 0);
    lv_obj_set_style_border_width(boxes[0], 1, 0);
    lv_obj_set_style_border_color(boxes[0], lv_color_hex(0xA0A0A0), 0);
    lv_obj_set_style_outline_width(boxes[0], 2, 0);
    lv_obj_set_style_outline_pad(boxes[0], 1, 0);
    lv_obj_set_pos(boxes[1], 19, 4);
    lv_obj_set_style_outline_width(boxes[1], 1, 0);
    lv_obj_set_style_outline_opa(boxes[1], LV_OPA_50, 0);
    lv_refr_now(d.disp);
    EXPECT_EQ(*d.pixel(5, 1), 255);  // top edge of the outline: 3 above the box
    EXPECT_EQ(*d.pixel(8, 3), 0);    // the gap of the outline's pad
    EXPECT_EQ(*d.pixel(23, 3), 127); // LV_OPA_50 of white over black
    d.expect_picture("outline_l8");
    // A change of the outline redraws the area around the box too.
    d.flushed.clear();
    lv_obj_set_style_outline_color(boxes[0], lv_color_hex(0x808080), 0);
    lv_refr_now(d.disp);
    ASSERT_EQ(d.flushed.size(), 1u);
    EXPECT_EQ(d.flushed[0].x1, 4 - 3);
    EXPECT_EQ(d.flushed[0].y1, 4 - 3);
    EXPECT_EQ(d.flushed[0].x2, 4 + 8 + 3);
    EXPECT_EQ(d.flushed[0].y2, 4 + 5 + 3);
    EXPECT_EQ(*d.pixel(5, 1), lv_color_luminance(lv_color_hex(0x808080)));
}

TEST_F(RenderTest, HiddenObjectsAndLayersStack) {
    HostDisplay d(8, 4, LV_COLOR_FORMAT_L8);
    auto filled = [](lv_obj_t* parent, uint32_t grey, int32_t x) {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_set_pos(o, x, 0);
        lv_obj_set_size(o, 4, 4);
        lv_obj_set_style_bg_color(o, lv_color_make(grey, grey, grey), 0);
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
        return o;
    };
    filled(lv_display_get_layer_bottom(d.disp), 10, 0);
    filled(lv_display_get_screen_active(d.disp), 20, 2);
    lv_obj_t* top = filled(lv_display_get_layer_top(d.disp), 30, 4);
    filled(lv_display_get_layer_sys(d.disp), 40, 6);
    lv_refr_now(d.disp);
    const uint8_t expected[8] = {10, 10, 20, 20, 30, 30, 40, 40};
    for (int32_t x = 0; x < 8; x++) {
        EXPECT_EQ(*d.pixel(x, 1), expected[x]) << x;
    }
    lv_obj_add_flag(top, LV_OBJ_FLAG_HIDDEN);
    lv_refr_now(d.disp);
    EXPECT_EQ(*d.pixel(4, 1), 20); // the screen's box shows again
    EXPECT_EQ(*d.pixel(5, 1), 20);
}

} // namespace
} // namespace graphics_test

namespace graphics_test {
namespace {

TEST_F(RenderTest, BarsFillTheirValuesShare) {
    HostDisplay d(22, 11, LV_COLOR_FORMAT_L8);
    const int32_t values[] = {-5, 25, 50, 100, 250}; // out-of-range values are kept in range
    const int32_t filled[] = {0, 5, 10, 20, 20};     // of 20 content pixels
    std::vector<lv_obj_t*> bars;
    for (int i = 0; i < 5; i++) {
        lv_obj_t* bar = lv_bar_create(lv_display_get_screen_active(d.disp));
        lv_obj_set_pos(bar, 0, i * 2);
        lv_obj_set_size(bar, 22, 2);
        lv_obj_set_style_pad_hor(bar, 1, 0);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(bar, lv_color_make(40, 40, 40), 0);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
        lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
        lv_bar_set_value(bar, values[i], LV_ANIM_OFF);
        bars.push_back(bar);
    }
    lv_refr_now(d.disp);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(lv_bar_get_value(bars[i]), values[i] < 0 ? 0 : values[i] > 100 ? 100 : values[i]);
        for (int32_t x = 0; x < 22; x++) {
            uint8_t want = x >= 1 && x < 1 + filled[i] ? 255 : 40;
            EXPECT_EQ(*d.pixel(x, i * 2), want) << "bar " << i << " x " << x;
        }
    }
    d.expect_picture("bar_values_l8");
    // A new value redraws only its bar.
    d.flushed.clear();
    lv_bar_set_value(bars[1], 75, LV_ANIM_OFF);
    lv_refr_now(d.disp);
    ASSERT_EQ(d.flushed.size(), 1u);
    EXPECT_EQ(d.flushed[0].y1, 2);
    EXPECT_EQ(d.flushed[0].y2, 3);
    EXPECT_EQ(*d.pixel(15, 2), 255);
    EXPECT_EQ(*d.pixel(16, 2), 40);
}

} // namespace
} // namespace graphics_test
