// The graphics library's adapters on the board: the storage service, the font registry's
// start-up hook, and a "Runner" that stands in for the power service (it publishes "power"),
// starts the graphics library with the storage driver and runs one scenario, reporting under
// the tag "Test".
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "applications/services/font_registry/font_registry.h"
#include "applications/services/power/power.h"
#include "applications/services/storage/storage_i.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "lib/firmware_applications_u5/applications.h"
#include "lib/lvgl_addons/lv_fonts.h"
#include "lib/lvgl_addons/lv_label_ext.h"
#include "lib/lvgl_addons/lv_storage_fs.h"
#include "lib/lvgl_addons/lv_themes.h"
#include "lvgl_addons_scenarios.h"
#include "stm32u5/memory_map.h"

// Runs one scenario per boot and reports what it saw as log lines, which the host test compares
// with the text it expects. The start hook starts the font registry; runner() then publishes a
// Power of its own, sets up the graphics library and its storage driver, and reads the scenario's
// number from backup memory. run() passes control to that scenario's function, which works on the
// real adapters and logs through REPORT. Scenarios that use displays build them with
// make_display() on static buffers and hold the library's lock while they touch objects. State is
// not cleaned up at the end, since the next scenario gets a fresh boot.
struct Power {
    MavoPubSub* event_pubsub;
};

// The channel is allocated by runner() before it publishes g_power, so whoever gets the Power
// through the record finds the field set.
extern "C" MavoPubSub* power_get_pubsub(Power* power) {
    mavo_check(power);
    return power->event_pubsub;
}

namespace {

// The host test compares these lines by their exact text, mostly as a complete list in order: a
// changed format or an added line has to be changed there too.
#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)
// Joins string literals, so name must be a literal itself; FONT("sans_%d") therefore works as a
// format for snprintf.
#define FONT(name) "/ext/apps_assets/shared/fonts/" name ".font"

Power g_power;
// Set by runner() before run(); font_registry() relies on it.
FontRegistry* g_registry;

// Volatile because nothing in this program writes the byte: the host puts it there before the
// boot, and the read has to be a real one.
uint8_t parameter(uint32_t index) {
    return *reinterpret_cast<volatile uint8_t*>(
        uintptr_t(stm32u5::address::BackupSram + 0x100 + index));
}

// Compares addresses, so it tells a built-in font from one loaded from the card even if both look
// the same. Whatever is not one of the three counts as "file".
const char* font_name(const lv_font_t* font) {
    if (font == &lv_font_lumetta_regular_5) {
        return "lumetta_5";
    }
    if (font == &lv_font_lumetta_regular_7) {
        return "lumetta_7";
    }
    if (font == &lv_font_lumetta_regular_9) {
        return "lumetta_9";
    }
    return "file";
}

// ---- FontRegistry ---------------------------------------------------------------------------

void font_registry() {
    // Built in: answered from memory, given back any number of times.
    const lv_font_t* nine = font_registry_load_font(g_registry, FONT("lumetta_regular_9"));
    REPORT("baked %s line %d", font_name(nine), int(nine->line_height));
    // Given back three times after one load: built-in fonts are not counted, so the surplus calls
    // must do no harm and leave no reference line in the log.
    for (int i = 0; i < 3; i++) {
        font_registry_unload_font(g_registry, nine);
    }
    // From the card: loaded once, then shared.
    const lv_font_t* a = font_registry_load_font(g_registry, FONT("sans_0"));
    const lv_font_t* again = font_registry_load_font(g_registry, FONT("sans_0"));
    lv_font_glyph_dsc_t g;
    bool has_a = lv_font_get_glyph_dsc(a, &g, 'A', 0);
    // Reported while both references are held, as the font must not be used after it is given
    // back. The equal pointers show that the second load shared the first.
    REPORT("card %s same %d line %d glyph A %d width %d", font_name(a), int(a == again),
           int(a->line_height), int(has_a), int(g.adv_w));
    font_registry_unload_font(g_registry, again);
    font_registry_unload_font(g_registry, a);
    // Missing: the default font, and the card is asked again next time.
    const lv_font_t* missing = font_registry_load_font(g_registry, FONT("missing"));
    const lv_font_t* missing_again = font_registry_load_font(g_registry, FONT("missing"));
    // Neither is given back: the registry's log has only a warning for each, no reference count.
    REPORT("missing %s %s", font_name(missing), font_name(missing_again));
    // Seven more distinct fonts (eight with sans_0) stay cached without holders; a ninth,
    // held, evicts nothing until it is given back: then the least recently used goes.
    const lv_font_t* fonts[8];
    char path[64];
    // The host expects this order: sans_0 to sans_6 make seven entries, loading sans_7 makes
    // eight, and sans_0, used longest ago, goes. Loading sans_8 makes eight again and sans_1 goes.
    // Another font loaded in between would move these evictions.
    for (int i = 1; i <= 7; i++) {
        snprintf(path, sizeof path, FONT("sans_%d"), i);
        fonts[i] = font_registry_load_font(g_registry, path);
        font_registry_unload_font(g_registry, fonts[i]);
    }
    REPORT("seven more loaded and given back");
    const lv_font_t* ninth = font_registry_load_font(g_registry, FONT("sans_8"));
    REPORT("ninth %s", font_name(ninth));
    font_registry_unload_font(g_registry, ninth);
    REPORT("ninth given back");
}

// ---- FileSystem -----------------------------------------------------------------------------

void file_system() {
    lv_fs_file_t f;
    // Without a letter and colon the path goes to the library's default drive; further down the
    // same file is opened with "C:", and both must give 0.
    lv_fs_res_t res = lv_fs_open(&f, "/ext/data.bin", LV_FS_MODE_RD);
    REPORT("open without a drive %d", int(res));
    uint32_t size = 0;
    // This driver's offset from the end counts backwards: 0 gives 20000, the file's size, and 100
    // further down gives 19900.
    lv_fs_seek(&f, 0, LV_FS_SEEK_END);
    lv_fs_tell(&f, &size);
    REPORT("seek end 0: %u", unsigned(size));
    // Small pieces through the cache, checked against the file's pattern (byte i = i * 7).
    lv_fs_seek(&f, 5000, LV_FS_SEEK_SET);
    bool same = true;
    uint32_t total = 0;
    // 40 pieces of 13 bytes are 520, so the position afterwards must be 5520.
    for (int i = 0; i < 40; i++) {
        uint8_t piece[13];
        uint32_t got = 0;
        lv_fs_read(&f, piece, sizeof piece, &got);
        for (uint32_t k = 0; k < got; k++) {
            // The cast cuts the product to a byte as the file's writer did: byte 5000 is 35000 mod
            // 256 = 184. total grows only after the piece, so 5000 + total is where the piece
            // starts.
            same = same && piece[k] == uint8_t((5000 + total + k) * 7);
        }
        total += got;
    }
    uint32_t at = 0;
    lv_fs_tell(&f, &at);
    REPORT("pieces %u same %d at %u", unsigned(total), int(same), unsigned(at));
    lv_fs_seek(&f, 100, LV_FS_SEEK_END);
    lv_fs_tell(&f, &at);
    // Twice what is left after the seek, so the read has to stop at the file's end and report 100.
    uint8_t last[200];
    uint32_t got = 0;
    lv_fs_read(&f, last, sizeof last, &got);
    REPORT("end - 100: at %u read %u first %d", unsigned(at), unsigned(got),
           int(last[0] == uint8_t(at * 7)));
    // The call is an argument of the report: if REPORT were ever compiled to nothing, the file
    // would stay open. The same goes for the opens below.
    REPORT("close %d", int(lv_fs_close(&f)));
    REPORT("open with C: %d", int(lv_fs_open(&f, "C:/ext/data.bin", LV_FS_MODE_RD)));
    lv_fs_close(&f);
    // 12 is LV_FS_RES_UNKNOWN, which the library returns when a driver's open callback gives no
    // file. Nothing was opened, so nothing is closed.
    REPORT("open missing %d", int(lv_fs_open(&f, "/ext/none.bin", LV_FS_MODE_RD)));
    // Writing opens existing files only.
    REPORT("open missing for writing %d", int(lv_fs_open(&f, "/ext/new.bin", LV_FS_MODE_WR)));
    // Asks the storage service directly, past the graphics library, whether the failed open for
    // writing left a file behind; 0 means it did not.
    File* check = storage_file_alloc(static_cast<Storage*>(mavo_record_open(RECORD_STORAGE)));
    REPORT("created %d",
           int(storage_file_open(check, "/ext/new.bin", FSAM_READ, FSOM_OPEN_EXISTING)));
    storage_file_free(check);
}

// ---- Render ---------------------------------------------------------------------------------

MavoThreadId g_drawn_by;
// Shared by the displays from make_display(); the Render case expects 2, one flush for each
// display.
uint32_t g_flushes;

// In direct mode the one buffer holds the whole frame, so the scenarios can read the finished
// picture from it. It needs w * h * bytes per pixel, 72 * 16 * 3 = 3456 for the front, and must
// outlive the display, which keeps the pointer.
lv_display_t* make_display(int32_t w, int32_t h, lv_color_format_t cf, uint8_t* buf) {
    lv_display_t* d = lv_display_create(w, h);
    lv_display_set_color_format(d, cf);
    lv_display_set_buffers(d, buf, nullptr, uint32_t(w * h) * lv_color_format_get_size(cf),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_flush_cb(d, [](lv_display_t* disp, const lv_area_t*, uint8_t*) {
        g_flushes++;
        // Without this the library would wait for the flush to end before it used the buffer
        // again.
        lv_display_flush_ready(disp);
    });
    return d;
}

// Only compared with 0: a buffer of zeros gives 0, so another value proves that something was
// drawn. The bytes 0, 1, 2 give 0, then 1, then 1 * 31 + 2 = 33.
uint32_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum = sum * 31 + p[i];
    }
    return sum;
}

void render() {
    static uint8_t front_buf[72 * 16 * 3];
    static uint8_t back_buf[160 * 80];
    lv_lock();
    lv_display_t* front = make_display(72, 16, LV_COLOR_FORMAT_RGB888, front_buf);
    // Set before the objects are made, because the library applies the theme when an object is
    // created.
    lv_display_set_theme(front, lv_theme_front_alloc(front));
    lv_display_t* back = make_display(160, 80, LV_COLOR_FORMAT_L8, back_buf);
    lv_display_set_theme(back, lv_theme_back_alloc(back));
    // Plain objects carry the normal text style; their labels inherit it.
    lv_obj_t* holder = lv_obj_create(lv_display_get_screen_active(front));
    lv_obj_set_size(holder, 72, 16);
    lv_obj_t* text = lv_label_create(holder);
    lv_label_set_text(text, "Update");
    // The draw event is sent by the thread that renders, so this records who drew the label.
    lv_obj_add_event_cb(
        text, [](lv_event_t*) { g_drawn_by = mavo_thread_get_current_id(); }, LV_EVENT_DRAW_MAIN,
        nullptr);
    lv_obj_t* panel = lv_obj_create(lv_display_get_screen_active(back));
    lv_obj_set_size(panel, 100, 30);
    lv_obj_t* line = lv_label_create(panel);
    lv_label_set_text(line, "Установка 42%");
    // Asked before the unlock, while the renderer can't touch the objects.
    REPORT("back panel text font %s, label font %s",
           font_name(lv_obj_get_style_text_font(panel, LV_PART_MAIN)),
           font_name(lv_obj_get_style_text_font(line, LV_PART_MAIN)));
    lv_unlock();
    // The timer handler takes the lock itself and renders both displays.
    for (int i = 0; i < 3; i++) {
        lv_timer_handler();
        mavo_delay_ms(20);
    }
    // The null check comes first: a label that was never drawn would otherwise pass as drawn by
    // another thread.
    REPORT("drawn by another thread %d, flushes %u",
           int(g_drawn_by != nullptr && g_drawn_by != mavo_thread_get_current_id()),
           unsigned(g_flushes));
    REPORT("front lit %d back lit %d", int(checksum(front_buf, sizeof front_buf) != 0),
           int(checksum(back_buf, sizeof back_buf) != 0));
    // For information: the host test checks only the three reports before this one by content, so
    // the count may change with fonts or themes.
    uint32_t lit = 0;
    for (uint8_t v : back_buf) {
        lit += v != 0 ? 1 : 0;
    }
    REPORT("back pixels lit %u", unsigned(lit));
}

// ---- LabelExtensions ------------------------------------------------------------------------

void label_extensions() {
    static uint8_t buf[160 * 80];
    lv_lock();
    lv_display_t* d = make_display(160, 80, LV_COLOR_FORMAT_L8, buf);
    lv_obj_t* label = lv_label_create(lv_display_get_screen_active(d));
    lv_obj_set_style_text_font(label, &lv_font_pixel_5, LV_PART_MAIN); // letters 4 wide
    // Narrower than the text's 60 pixels, as the label scrolls only when its text does not fit.
    lv_obj_set_width(label, 40);
    lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_label_set_text(label, "FIFTEEN LETTER."); // 60 pixels
    // 600 pixels a minute are 10 a second. One round is the text and a gap of three letters, 60 +
    // 3 * 4 = 72 pixels, which takes 7200 ms.
    lv_label_ext_set_anim_speed(label, 600);
    // A null callback matches whichever animation the label has. The report sets its duration
    // beside the style's, to show that the new speed reached the running animation too; -1 means
    // there is none.
    lv_anim_t* a = lv_anim_get(label, nullptr);
    REPORT("duration %u anim %d", unsigned(lv_obj_get_style_anim_duration(label, LV_PART_MAIN)),
           a != nullptr ? int(a->duration) : -1);
    // Set before the limit because the gaps count in the height: 3 * 7 + 2 * 1 = 23.
    lv_obj_set_style_text_line_space(label, 1, LV_PART_MAIN);
    lv_label_ext_set_max_lines(label, 3);
    REPORT("max height %d", int(lv_obj_get_style_max_height(label, LV_PART_MAIN)));
    lv_unlock();
}

// ---- Images -------------------------------------------------------------------------------

#define IMAGE(name) "/ext/apps_assets/shared/images/" name

void images() {
    static uint8_t buf[12 * 12 * 3];
    lv_lock();
    // Zeroed so that a failed query reports zeros instead of whatever was on the stack.
    lv_image_header_t h{};
    lv_result_t info = lv_image_decoder_get_info(IMAGE("checkmark_front_8x8.image"), &h);
    REPORT("image info %d cf %u %ux%u", int(info == LV_RESULT_OK), unsigned(h.cf), unsigned(h.w),
           unsigned(h.h));
    // The host stores the same bytes under both names, so the expected 0 shows that the ending
    // decides, not the content.
    REPORT("bin info %d",
           int(lv_image_decoder_get_info(IMAGE("checkmark_front_8x8.bin"), &h) == LV_RESULT_OK));
    lv_display_t* d = make_display(12, 12, LV_COLOR_FORMAT_RGB888, buf);
    lv_obj_t* screen = lv_display_get_screen_active(d);
    lv_obj_t* image = lv_image_create(screen);
    lv_image_set_src(image, IMAGE("checkmark_front_8x8.image"));
    lv_obj_set_pos(image, 2, 2);
    lv_obj_t* packed = lv_image_create(screen);
    lv_image_set_src(packed, IMAGE("packed_8x8.image"));
    // The compressed picture must be refused: its source stays null and it draws nothing, while
    // the plain one is kept.
    REPORT("sources %d %d", int(lv_image_get_src(image) != nullptr),
           int(lv_image_get_src(packed) != nullptr));
    lv_unlock();
    for (int i = 0; i < 3; i++) {
        lv_timer_handler();
        mavo_delay_ms(20);
    }
    // The picture sits at (2, 2), so its pixel (1, 1) is the screen's (3, 3), byte (3 * 12 + 3) *
    // 3 = 117. RGB888 is stored blue first, hence 4a a3 16 for the colour 16A34A.
    const uint8_t* at = &buf[(3 * 12 + 3) * 3]; // the picture's pixel (1, 1)
    REPORT("pixel %02x%02x%02x", at[0], at[1], at[2]);
}

// ---- ThemeClasses ---------------------------------------------------------------------------

} // namespace

// Stand-ins for a few of the view modules' classes: the themes find them by these names.
extern "C" {
// extern gives the constant external linkage; without it, it would be private to this source file
// and the themes could not link to it. The instance size is left at zero, so the library takes it
// from the base class.
extern const lv_obj_class_t widget_lvgl_class = {&lv_obj_class, nullptr, nullptr, nullptr, nullptr,
                                                 "widget",      0,       0,       0};
// Based on the widget class, not on the plain object, so a check that follows the base classes
// also finds a widget here.
extern const lv_obj_class_t dialog_lvgl_class = {
    &widget_lvgl_class, nullptr, nullptr, nullptr, nullptr, "widget-dialog", 0, 0, 0};
extern const lv_obj_class_t menu_item_lvgl_class = {
    &lv_obj_class, nullptr, nullptr, nullptr, nullptr, "menu-item", 0, 0, 0};
extern const lv_obj_class_t progress_bar_fill_lvgl_class = {
    &lv_obj_class, nullptr, nullptr, nullptr, nullptr, "widget-progress-bar-fill", 0, 0, 0};
}

namespace {

// The second call applies the theme of the object's display, so the theme must be set on the
// display before make() is called.
lv_obj_t* make(const lv_obj_class_t* c, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(c, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Puts red on top so that %06X prints the usual notation: 16, A3, 4A become 16A34A.
uint32_t rgb(lv_color_t c) {
    return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue;
}

// Draws nothing: the styles are read straight from the objects under the lock. Objects on the
// front screen must show the front theme's values, the menu item those of the back theme.
void theme_classes() {
    static uint8_t front_buf[72 * 16 * 3];
    static uint8_t back_buf[160 * 80];
    lv_lock();
    lv_display_t* front = make_display(72, 16, LV_COLOR_FORMAT_RGB888, front_buf);
    lv_display_set_theme(front, lv_theme_front_alloc(front));
    lv_display_t* back = make_display(160, 80, LV_COLOR_FORMAT_L8, back_buf);
    lv_display_set_theme(back, lv_theme_back_alloc(back));
    lv_obj_t* widget = make(&widget_lvgl_class, lv_display_get_screen_active(front));
    REPORT("front widget: scrollbar width %d length %d, text %06X",
           int(lv_obj_get_style_width(widget, LV_PART_SCROLLBAR)),
           int(lv_obj_get_style_length(widget, LV_PART_SCROLLBAR)),
           unsigned(rgb(lv_obj_get_style_text_color(widget, LV_PART_MAIN))));
    lv_obj_t* dialog = make(&dialog_lvgl_class, widget);
    // The expected numbers are the library's enum values: layout 1 is flex, flow 0 a row, main 5
    // space between, cross 2 centred.
    REPORT("front dialog: scrollbar width %d, layout %d flow %d main %d cross %d",
           int(lv_obj_get_style_width(dialog, LV_PART_SCROLLBAR)),
           int(lv_obj_get_style_layout(dialog, LV_PART_MAIN)),
           int(lv_obj_get_style_flex_flow(dialog, LV_PART_MAIN)),
           int(lv_obj_get_style_flex_main_place(dialog, LV_PART_MAIN)),
           int(lv_obj_get_style_flex_cross_place(dialog, LV_PART_MAIN)));
    lv_obj_t* fill = make(&progress_bar_fill_lvgl_class, widget);
    // Direction 2 is a horizontal gradient.
    REPORT("front fill: %06X to %06X, direction %d",
           unsigned(rgb(lv_obj_get_style_bg_color(fill, LV_PART_MAIN))),
           unsigned(rgb(lv_obj_get_style_bg_grad_color(fill, LV_PART_MAIN))),
           int(lv_obj_get_style_bg_grad_dir(fill, LV_PART_MAIN)));
    lv_obj_t* item = make(&menu_item_lvgl_class, lv_display_get_screen_active(back));
    REPORT("back item: padding %d radius %d text %06X bg opacity %d",
           int(lv_obj_get_style_pad_left(item, LV_PART_MAIN)),
           int(lv_obj_get_style_radius(item, LV_PART_MAIN)),
           unsigned(rgb(lv_obj_get_style_text_color(item, LV_PART_MAIN))),
           int(lv_obj_get_style_bg_opa(item, LV_PART_MAIN)));
    // The same item is read again after the state change: its background goes from opacity 0 to
    // 255 and the text from light to black.
    lv_obj_add_state(item, LV_STATE_FOCUSED);
    REPORT("back item focused: text %06X bg %06X opacity %d",
           unsigned(rgb(lv_obj_get_style_text_color(item, LV_PART_MAIN))),
           unsigned(rgb(lv_obj_get_style_bg_color(item, LV_PART_MAIN))),
           int(lv_obj_get_style_bg_opa(item, LV_PART_MAIN)));
    lv_unlock();
}

// A number without a case runs nothing, but runner() still reports it as done; the scenario's own
// lines are the proof that it ran.
void run(AddonsScenario s) {
    switch (s) {
    case AddonsScenario::Fonts:
        font_registry();
        break;
    case AddonsScenario::FileSystem:
        file_system();
        break;
    case AddonsScenario::Render:
        render();
        break;
    case AddonsScenario::LabelExtensions:
        label_extensions();
        break;
    case AddonsScenario::ThemeClasses:
        theme_classes();
        break;
    case AddonsScenario::Images:
        images();
        break;
    }
}

// Hands the kernel's tick on as milliseconds, which holds as long as one tick is one millisecond.
uint32_t tick_ms() {
    return mavo_get_tick();
}

int32_t runner(void*) {
    // The host test compares the registry's trace lines too, and a higher level would drop them.
    mavo_log_set_level(MavoLogLevelTrace);
    g_power.event_pubsub = mavo_pubsub_alloc();
    mavo_record_create(RECORD_POWER, &g_power);
    mavo_record_open(RECORD_STORAGE);
    // Comes before the other library calls: it resets the library's global state, so callbacks or
    // a driver set earlier would be lost.
    lv_init();
    lv_tick_set_cb(tick_ms);
    lv_delay_set_cb(mavo_delay_ms);
    lv_storage_driver_init();
    g_registry = static_cast<FontRegistry*>(mavo_record_open(RECORD_FONT_REGISTRY));
    const auto s = AddonsScenario(parameter(0));
    run(s);
    REPORT("scenario %u done", unsigned(s));
    // The thread stays alive after the last report; the host's time limit ends the run.
    for (;;) {
        mavo_delay_ms(1000);
    }
    return 0;
}

void font_registry_on_start() {
    font_registry_startup(nullptr);
}

} // namespace

extern "C" {
// There is no power service in this list, as runner() publishes that record itself.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, MorvikInternalApplicationFlagDefault},
    {runner, "Runner", nullptr, 8192, MorvikInternalApplicationFlagDefault},
};
// Kept by hand: it has to match the entries above, as does the count of start hooks below.
extern const size_t MORVIK_SERVICES_COUNT = 2;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {{font_registry_on_start, 1024}};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 1;
}
