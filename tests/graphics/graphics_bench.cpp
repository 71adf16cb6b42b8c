// Benchmarks (not tests): a full frame of a typical scene on each display, the redraw of one
// changed label, and the heap the scene's objects take.
//   build/tests/graphics/graphics_bench
#include <malloc.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "lvgl.h"

namespace {

struct Scene {
    lv_display_t* disp;
    std::vector<uint8_t> buf;
    lv_obj_t* value;
};

// A 6 × 6 mark, 4-bit indexed (two colours used).
const uint8_t kMark[16 * 4 + 6 * 3] = {
    0x00, 0x00, 0x00, 0x00, 0x4A, 0xA3, 0x16, 0xFF, // palette entries 0 and 1, the rest unused
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x00, 0x00, 0x01, 0x00,
    0x00, 0x10, 0x10, 0x01, 0x00, 0x01, 0x10, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};

lv_image_dsc_t mark() {
    lv_image_dsc_t d{};
    d.header.magic = LV_IMAGE_HEADER_MAGIC;
    d.header.cf = LV_COLOR_FORMAT_I4;
    d.header.w = 6;
    d.header.h = 6;
    d.header.stride = 3;
    d.data = kMark;
    d.data_size = sizeof kMark;
    return d;
}

const lv_image_dsc_t kMarkDsc = mark();

// A title, a rounded bordered panel with two lines of text, a value that changes, a bar, an
// indexed image and, on the back display, a QR code.
void build(Scene& s, int32_t w, int32_t h, lv_color_format_t cf) {
    lv_init();
    s.disp = lv_display_create(w, h);
    lv_display_set_color_format(s.disp, cf);
    s.buf.assign(static_cast<size_t>(w * h) * lv_color_format_get_size(cf), 0);
    lv_display_set_buffers(s.disp, s.buf.data(), nullptr, static_cast<uint32_t>(s.buf.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_flush_cb(
        s.disp, [](lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); });
    lv_obj_t* screen = lv_display_get_screen_active(s.disp);
    lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(screen, lv_color_black(), 0);
    lv_obj_t* title = lv_label_create(screen);
    lv_label_set_text(title, "UPDATE");
    lv_obj_set_style_text_color(title, lv_color_white(), 0);
    lv_obj_align(title, LV_ALIGN_TOP_MID, 0, 0);
    lv_obj_t* panel = lv_obj_create(screen);
    lv_obj_set_size(panel, lv_pct(90), h / 2);
    lv_obj_align(panel, LV_ALIGN_BOTTOM_MID, 0, -1);
    lv_obj_set_style_bg_opa(panel, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(panel, lv_color_hex(0x333333), 0);
    lv_obj_set_style_border_width(panel, 1, 0);
    lv_obj_set_style_border_color(panel, lv_color_white(), 0);
    lv_obj_set_style_radius(panel, 3, 0);
    lv_obj_set_style_pad_all(panel, 2, 0);
    s.value = lv_label_create(panel);
    lv_label_set_text(s.value, "42 %");
    lv_obj_set_style_text_color(s.value, lv_color_hex(0x16A34A), 0);
    lv_obj_t* bar = lv_bar_create(screen);
    lv_obj_set_size(bar, w / 2, 3);
    lv_obj_align(bar, LV_ALIGN_TOP_RIGHT, -1, 1);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x333333), 0);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
    lv_bar_set_value(bar, 42, LV_ANIM_OFF);
    lv_obj_t* image = lv_image_create(screen);
    lv_image_set_src(image, &kMarkDsc);
    lv_obj_align(image, LV_ALIGN_TOP_LEFT, 1, 1);
    if (h >= 42) { // the front display is too low for a QR code
        lv_obj_t* qr = lv_qrcode_create(screen);
        lv_qrcode_set_size(qr, 42); // 21 modules of two pixels
        lv_qrcode_update(qr, "U5-000123", 9);
        lv_obj_align(qr, LV_ALIGN_RIGHT_MID, 0, 0);
    }
}

void FullFrame(benchmark::State& state, int32_t w, int32_t h, lv_color_format_t cf) {
    Scene s;
    build(s, w, h, cf);
    for (auto _ : state) {
        lv_display_invalidate_area(s.disp, nullptr);
        lv_refr_now(s.disp);
        benchmark::DoNotOptimize(s.buf.data());
    }
    lv_deinit();
}

void OneLabel(benchmark::State& state, int32_t w, int32_t h, lv_color_format_t cf) {
    Scene s;
    build(s, w, h, cf);
    lv_refr_now(s.disp);
    int i = 0;
    for (auto _ : state) {
        lv_label_set_text(s.value, (i++ & 1) != 0 ? "42 %" : "43 %");
        lv_refr_now(s.disp);
        benchmark::DoNotOptimize(s.buf.data());
    }
    lv_deinit();
}

void SceneHeap(benchmark::State& state) {
    for (auto _ : state) {
        size_t before = mallinfo2().uordblks;
        Scene s;
        build(s, 160, 80, LV_COLOR_FORMAT_L8);
        lv_refr_now(s.disp);
        state.counters["heap_bytes"] = double(mallinfo2().uordblks - before - s.buf.capacity());
        lv_deinit();
    }
}

BENCHMARK_CAPTURE(FullFrame, front_72x16_rgb888, 72, 16, LV_COLOR_FORMAT_RGB888);
BENCHMARK_CAPTURE(FullFrame, back_160x80_l8, 160, 80, LV_COLOR_FORMAT_L8);
BENCHMARK_CAPTURE(OneLabel, front_72x16_rgb888, 72, 16, LV_COLOR_FORMAT_RGB888);
BENCHMARK_CAPTURE(OneLabel, back_160x80_l8, 160, 80, LV_COLOR_FORMAT_L8);
BENCHMARK(SceneHeap)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
