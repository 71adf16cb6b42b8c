// Benchmarks (not tests) of what moves on the screens: the layout pass of a menu-like flex
// column, one step of its animated scroll (layout and redraw), one step of a circularly
// scrolling label (redraw of its area only), each on the 160 × 80 L8 display.
//   build/tests/graphics/graphics_layout_bench
#include <vector>

#include <benchmark/benchmark.h>

#include "lvgl.h"

namespace {

uint32_t g_tick;

struct Screen {
    lv_display_t* disp;
    std::vector<uint8_t> buf = std::vector<uint8_t>(160 * 80);
    Screen() {
        lv_init();
        lv_tick_set_cb([] { return g_tick; });
        disp = lv_display_create(160, 80);
        lv_display_set_color_format(disp, LV_COLOR_FORMAT_L8);
        lv_display_set_buffers(disp, buf.data(), nullptr, uint32_t(buf.size()),
                               LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_display_set_flush_cb(
            disp, [](lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); });
    }
    ~Screen() { lv_deinit(); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
};

// Twenty rows of a text and a value, in a column that scrolls.
lv_obj_t* menu(lv_display_t* disp) {
    lv_obj_t* list = lv_obj_create(lv_display_get_screen_active(disp));
    lv_obj_set_size(list, 148, 80);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(list, 2, 0);
    lv_obj_set_style_text_color(list, lv_color_white(), 0);
    for (int i = 0; i < 20; i++) {
        lv_obj_t* row = lv_obj_create(list);
        lv_obj_set_size(row, lv_pct(100), LV_SIZE_CONTENT);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
        lv_obj_t* text = lv_label_create(row);
        lv_label_set_text_fmt(text, "Setting %d", i);
        lv_obj_set_flex_grow(text, 1);
        lv_obj_t* value = lv_label_create(row);
        lv_label_set_text(value, "On");
    }
    return list;
}

void LayoutOfAMenuOfTwentyRows(benchmark::State& state) {
    Screen s;
    lv_obj_t* list = menu(s.disp);
    lv_refr_now(s.disp);
    for (auto _ : state) {
        lv_obj_mark_layout_as_dirty(list);
        lv_obj_update_layout(list);
    }
}
BENCHMARK(LayoutOfAMenuOfTwentyRows);

void OneStepOfTheMenusScroll(benchmark::State& state) {
    Screen s;
    lv_obj_t* list = menu(s.disp);
    lv_refr_now(s.disp);
    int32_t dir = -1;
    for (auto _ : state) {
        if (lv_obj_get_scroll_y(list) >= 60 || lv_obj_get_scroll_y(list) <= 0) {
            dir = lv_obj_get_scroll_y(list) <= 0 ? -1 : 1;
        }
        lv_obj_scroll_by(list, 0, dir, LV_ANIM_OFF);
        lv_refr_now(s.disp);
    }
}
BENCHMARK(OneStepOfTheMenusScroll);

void OneStepOfACircularLabel(benchmark::State& state) {
    Screen s;
    lv_obj_t* label = lv_label_create(lv_display_get_screen_active(s.disp));
    lv_obj_set_style_text_color(label, lv_color_white(), 0);
    lv_obj_set_width(label, 100);
    lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_label_set_text(label, "A text longer than its label, going round");
    lv_refr_now(s.disp);
    for (auto _ : state) {
        g_tick += LV_DEF_REFR_PERIOD; // the animation moves the text, the refresh redraws it
        lv_timer_handler();
    }
}
BENCHMARK(OneStepOfACircularLabel);

void AFullFrameOfTheMenu(benchmark::State& state) {
    Screen s;
    menu(s.disp);
    lv_refr_now(s.disp);
    for (auto _ : state) {
        lv_obj_invalidate(lv_display_get_screen_active(s.disp));
        lv_refr_now(s.disp);
    }
}
BENCHMARK(AFullFrameOfTheMenu);

} // namespace

BENCHMARK_MAIN();
