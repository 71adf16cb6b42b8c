// The graphics library inside an image on the board: the service "Runner" builds the screens of
// both displays (front: 72 × 16 RGB888; back: 160 × 80 L8) with labels, bars, compiled images and
// a canvas, renders them, and reports each frame as hex lines ("frame <display> <offset> <hex>"),
// then the device time of a full frame of each display and of redrawing one changed label, and
// the heap the scene's objects take. The boot ends with a reset.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/heap.h"
#include "core/kernel.h"
#include "hal/cpu.h"
#include "hal/power.h"
#include "lib/firmware_applications_u5/applications.h"
#include "lvgl.h"
#include "stm32u5/core.h"

namespace {

// Draws two fixed screens with the graphics library and sends their pixels and timings out through
// semihosting. The entry is runner: it starts the library, makes a Panel per display, lets
// front_scene and back_scene fill the screens, refreshes both and hands the panels to
// report_frame. Timing with cycles_of_refresh comes after that, because the label change it
// measures would otherwise show in the dumped frame. The display buffers hold whole frames that
// stay in memory after a refresh, so report_frame can read them later.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) {
        // vsnprintf returns the length the whole text would have: a 300-character line gives 300
        // although 255 characters and a terminator were stored. Cutting the length to 255 keeps
        // the write inside line.
        stm32u5::board().semihost_write(line, size_t(length) < sizeof line ? size_t(length)
                                                                           : sizeof line - 1);
    }
}

// A check mark, 8 × 8, 4-bit indexed: 0 clear, 1 green, 2 light green.
const uint8_t kCheckFront[16 * 4 + 8 * 4] = {
    0x00, 0x00, 0x00, 0x00, 0x4A, 0xA3, 0x16, 0xFF, 0xA0, 0xF0, 0xB0, 0xFF, // palette 0..2
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0, // rows: two pixels a byte
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x02, 0x10, 0x20, 0x00, 0x21, 0x00,
    0x12, 0x02, 0x10, 0x00, 0x01, 0x21, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// The same mark, 11 × 11, 1-bit indexed (white on clear), for the back display.
const uint8_t kCheckBack[2 * 4 + 11 * 2] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, // palette
    0x00, 0x00, 0x00, 0x20, 0x00, 0x60, 0x00, 0xC0, 0x01, 0x80, 0x83,
    0x00, 0xC6, 0x00, 0x6C, 0x00, 0x38, 0x00, 0x10, 0x00, 0x00, 0x00,
};

// The descriptor keeps the data pointer and copies nothing, so the array behind it has to outlive
// every use of the image.
lv_image_dsc_t image_dsc(lv_color_format_t cf, uint32_t w, uint32_t h, const uint8_t* data,
                         uint32_t size) {
    lv_image_dsc_t d{};
    d.header.magic = LV_IMAGE_HEADER_MAGIC;
    d.header.cf = cf;
    d.header.w = w;
    d.header.h = h;
    d.header.stride = lv_draw_buf_width_to_stride(w, cf);
    d.data = data;
    d.data_size = size;
    return d;
}

// Eight pixels of 4 bits make 4 bytes a row, so 8 rows take 32 bytes after the 64 of the palette:
// 96 in all.
const lv_image_dsc_t kFrontCheck =
    image_dsc(LV_COLOR_FORMAT_I4, 8, 8, kCheckFront, sizeof kCheckFront);
// Eleven 1-bit pixels round up to 2 bytes a row: 22 bytes of rows after 8 of palette.
const lv_image_dsc_t kBackCheck =
    image_dsc(LV_COLOR_FORMAT_I1, 11, 11, kCheckBack, sizeof kCheckBack);

struct Panel {
    const char* name;
    lv_display_t* disp;
    uint8_t* buf;
    uint32_t size;
};

// There is nothing to send, as the frame is read from its buffer, but the library must still be
// told that the flush is over before it can go on drawing.
void flush(lv_display_t* disp, const lv_area_t*, uint8_t*) {
    lv_display_flush_ready(disp);
}

Panel make_panel(const char* name, int32_t w, int32_t h, lv_color_format_t cf) {
    Panel p{name, lv_display_create(w, h), nullptr, 0};
    // The colour format is set before the buffers because the library works out the row length of
    // a buffer from it.
    lv_display_set_color_format(p.disp, cf);
    // Direct mode needs room for the whole frame: 72 × 16 × 3 = 3456 bytes for the front, 160 × 80
    // × 1 = 12800 for the back.
    p.size = uint32_t(w * h) * lv_color_format_get_size(cf);
    p.buf = static_cast<uint8_t*>(pvPortMalloc(p.size));
    lv_display_set_buffers(p.disp, p.buf, nullptr, p.size, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_flush_cb(p.disp, flush);
    return p;
}

lv_obj_t* label(lv_obj_t* parent, const char* text, lv_color_t color, int32_t x, int32_t y) {
    lv_obj_t* l = lv_label_create(parent);
    lv_label_set_text(l, text);
    lv_obj_set_style_text_color(l, color, 0);
    lv_obj_set_pos(l, x, y);
    return l;
}

lv_obj_t* bar(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, int32_t value,
              lv_color_t track, lv_color_t fill) {
    lv_obj_t* b = lv_bar_create(parent);
    lv_obj_set_pos(b, x, y);
    lv_obj_set_size(b, w, h);
    lv_obj_set_style_bg_color(b, track, 0);
    lv_obj_set_style_bg_opa(b, LV_OPA_COVER, 0);
    // The filled part is styled on its own; selector 0 reaches just the track.
    lv_obj_set_style_bg_color(b, fill, LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_radius(b, h / 2, 0);
    lv_obj_set_style_radius(b, h / 2, LV_PART_INDICATOR);
    // Without animation the bar has its final length in the first refresh, which keeps the dumped
    // frame the same from run to run.
    lv_bar_set_value(b, value, LV_ANIM_OFF);
    return b;
}

lv_obj_t* black_screen(lv_display_t* disp) {
    lv_obj_t* screen = lv_display_get_screen_active(disp);
    lv_obj_set_style_bg_color(screen, lv_color_black(), 0);
    lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, 0);
    return screen;
}

void front_scene(lv_display_t* disp) {
    lv_obj_t* screen = black_screen(disp);
    lv_obj_t* check = lv_image_create(screen);
    lv_image_set_src(check, &kFrontCheck);
    lv_obj_set_pos(check, 1, 1);
    label(screen, "UPDATE", lv_color_hex(0xFFB000), 12, 1);
    bar(screen, 12, 11, 58, 4, 42, lv_color_hex(0x333333), lv_color_hex(0x16A34A));
}

// Static storage, as the canvas goes on drawing from these 1024 bytes after back_scene returns.
// They are not part of the reported scene heap.
uint8_t g_spinner[16 * 16 * 4];

lv_obj_t* back_scene(lv_display_t* disp) {
    lv_obj_t* screen = black_screen(disp);
    lv_obj_t* check = lv_image_create(screen);
    lv_image_set_src(check, &kBackCheck);
    lv_obj_set_pos(check, 4, 6);
    lv_obj_set_style_image_recolor(check, lv_color_hex(0xAAAAAA), 0);
    lv_obj_set_style_image_recolor_opa(check, LV_OPA_COVER, 0);
    label(screen, "Installing update", lv_color_white(), 20, 8);
    lv_obj_t* step = label(screen, "Step 2 of 5", lv_color_hex(0xAAAAAA), 20, 24);
    bar(screen, 20, 40, 120, 8, 40, lv_color_hex(0x333333), lv_color_white());
    // A canvas as the animation player has it: 32-bit pixels, here a ring of dots.
    lv_obj_t* canvas = lv_canvas_create(screen);
    lv_canvas_set_buffer(canvas, g_spinner, 16, 16, LV_COLOR_FORMAT_ARGB8888);
    lv_obj_set_pos(canvas, 72, 58);
    lv_canvas_fill_bg(canvas, lv_color_black(), LV_OPA_TRANSP);
    // Top left corners of 2 × 2 dots, clockwise from the top. The largest coordinate is 13, so a
    // dot ends at 14, inside the 16 × 16 canvas.
    static const int8_t ring[8][2] = {{7, 1},  {11, 3}, {13, 7}, {11, 11},
                                      {7, 13}, {3, 11}, {1, 7},  {3, 3}};
    for (int i = 0; i < 8; i++) {
        for (int d = 0; d < 4; d++) {
            // The values of d step through (0,0), (1,0), (0,1), (1,1). Opacity falls by 28 a dot,
            // from 255 to 255 - 7 × 28 = 59, so the cast loses nothing.
            lv_canvas_set_px(canvas, ring[i][0] + d % 2, ring[i][1] + d / 2, lv_color_white(),
                             lv_opa_t(255 - i * 28));
        }
    }
    return step;
}

void report_frame(const Panel& p) {
    static const char hex[] = "0123456789abcdef";
    for (uint32_t at = 0; at < p.size; at += 64) {
        // A full line is the prefix, 128 hex digits and a newline, so the prefix may have at most
        // 31 characters; "frame back 12736 " has 17.
        char line[160];
        int n = snprintf(line, sizeof line, "frame %s %u ", p.name, unsigned(at));
        for (uint32_t i = at; i < at + 64 && i < p.size; i++) {
            line[n++] = hex[p.buf[i] >> 4];
            line[n++] = hex[p.buf[i] & 15];
        }
        line[n++] = '\n';
        stm32u5::board().semihost_write(line, size_t(n));
    }
}

uint32_t cycles_of_refresh(lv_display_t* disp, bool full) {
    if (full) {
        lv_obj_invalidate(lv_display_get_screen_active(disp));
    }
    // The count starts after the invalidation, so just the refresh is measured. The unsigned
    // subtraction stays right if the 32-bit count wraps once.
    uint32_t start = mavo_hal_cpu_get_cycle_count();
    lv_refr_now(disp);
    return mavo_hal_cpu_get_cycle_count() - start;
}

uint32_t tick() {
    return mavo_get_tick();
}

int32_t runner(void*) {
    lv_init();
    lv_tick_set_cb(tick);
    Panel front = make_panel("front", 72, 16, LV_COLOR_FORMAT_RGB888);
    Panel back = make_panel("back", 160, 80, LV_COLOR_FORMAT_L8);
    // Read after the frame buffers are allocated, so the difference below holds the scene's
    // objects without them.
    size_t free_before = xPortGetFreeHeapSize();
    front_scene(front.disp);
    lv_obj_t* step = back_scene(back.disp);
    // Layout is settled before the heap is read again, so what it allocates counts towards the
    // scene.
    lv_obj_update_layout(lv_display_get_screen_active(front.disp));
    lv_obj_update_layout(lv_display_get_screen_active(back.disp));
    size_t scene = free_before - xPortGetFreeHeapSize();
    lv_refr_now(front.disp);
    lv_refr_now(back.disp);
    report_frame(front);
    report_frame(back);
    report("heap scene %u buffers %u total %u\n", unsigned(scene), unsigned(front.size + back.size),
           unsigned(xPortGetTotalHeapSize()));
    report("cycles/us %u\n", unsigned(mavo_hal_cpu_get_cycles_per_us()));
    report("time front full %u\n", unsigned(cycles_of_refresh(front.disp, true)));
    report("time back full %u\n", unsigned(cycles_of_refresh(back.disp, true)));
    // The full refresh above left nothing pending, so the next refresh redraws what this new text
    // invalidates.
    lv_label_set_text(step, "Step 3 of 5");
    report("time back label %u\n", unsigned(cycles_of_refresh(back.disp, false)));
    report("done\n");
    mavo_hal_power_reset();
    return 0;
}

} // namespace

// A const at namespace scope is local to its file by default; extern makes the tables visible to
// the code that links against them.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
