// Our graphics library with the LVGL 9 public interface (the part of it this device calls):
// displays in direct render mode, screens and layers, objects with classes and events, local
// and shared styles, invalidation of dirty areas, the software renderer for L8 and RGB888,
// fonts in the library's text-font format and in the binary ".font" format, labels, timers.
// Names, types and semantics follow LVGL 9's documentation; README.md lists what is covered.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Basic types -------------------------------------------------------------------------

typedef enum { LV_RESULT_INVALID = 0, LV_RESULT_OK = 1 } lv_result_t;

typedef struct {
    int32_t x1, y1, x2, y2; // inclusive corners
} lv_area_t;

typedef struct {
    int32_t x, y;
} lv_point_t;

typedef uint8_t lv_opa_t;
enum {
    LV_OPA_TRANSP = 0,
    LV_OPA_0 = 0,
    LV_OPA_10 = 25,
    LV_OPA_20 = 51,
    LV_OPA_30 = 76,
    LV_OPA_40 = 102,
    LV_OPA_50 = 127,
    LV_OPA_60 = 153,
    LV_OPA_70 = 178,
    LV_OPA_80 = 204,
    LV_OPA_90 = 229,
    LV_OPA_100 = 255,
    LV_OPA_COVER = 255,
};

// A colour as LVGL 9 keeps it: blue, green, red (the byte order of an RGB888 pixel in memory).
typedef struct {
    uint8_t blue, green, red;
} lv_color_t;

lv_color_t lv_color_hex(uint32_t rgb);
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
lv_color_t lv_color_black(void);
lv_color_t lv_color_white(void);
// Luminance 0..255 of a colour (ITU-R BT.601 weights), the value of an L8 pixel.
uint8_t lv_color_luminance(lv_color_t color);

typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0x00,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A1 = 0x0B,
    LV_COLOR_FORMAT_A2 = 0x0C,
    LV_COLOR_FORMAT_A4 = 0x0D,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_RGB565 = 0x12,
    LV_COLOR_FORMAT_AL88 = 0x15,
} lv_color_format_t;

// Bytes per pixel of the formats a display can render into (0 for the others).
uint8_t lv_color_format_get_size(lv_color_format_t cf);

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int32_t lv_area_get_width(const lv_area_t* area);
int32_t lv_area_get_height(const lv_area_t* area);
// The common part of two areas; false when they do not overlap.
bool lv_area_intersect(lv_area_t* result, const lv_area_t* a1, const lv_area_t* a2);
void lv_area_join(lv_area_t* result, const lv_area_t* a1, const lv_area_t* a2);
bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer, int32_t radius);

// Sizes: LV_SIZE_CONTENT and percentages (lv_pct) are special coordinate values.
#define LV_COORD_TYPE_SPEC (1 << 29)
#define LV_COORD_SET_SPEC(x) ((x) | LV_COORD_TYPE_SPEC)
#define LV_SIZE_CONTENT LV_COORD_SET_SPEC(2001)
#define LV_PCT_POS_MAX 1000
int32_t lv_pct(int32_t x);
bool lv_coord_is_pct(int32_t x);
int32_t lv_coord_get_pct(int32_t x);

// ---- Memory, tick, log -------------------------------------------------------------------

// The allocator hook: every allocation of the library goes through these three functions,
// which the image defines on the runtime heap and host tests on the C library (a separate
// source file each, as with LVGL's custom standard-library setting).
void* lv_malloc_core(size_t size);
void* lv_realloc_core(void* memory, size_t size);
void lv_free_core(void* memory);

void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_realloc(void* memory, size_t size);
void lv_free(void* memory);

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_delay_set_cb(lv_delay_cb_t cb);
// Milliseconds of the tick source (0 without one), and the time elapsed since a value of it.
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_ms(uint32_t ms);

typedef int8_t lv_log_level_t;
enum {
    LV_LOG_LEVEL_TRACE = 0,
    LV_LOG_LEVEL_INFO = 1,
    LV_LOG_LEVEL_WARN = 2,
    LV_LOG_LEVEL_ERROR = 3,
    LV_LOG_LEVEL_USER = 4,
};
// Receives one finished log line, ending with a line end.
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
void lv_log_add(lv_log_level_t level, const char* file, int line, const char* func,
                const char* format, ...) __attribute__((format(printf, 5, 6)));
#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Assertions: a failed one logs "Asserted at expression: <expression> (<message>)" at the
// error level and ends in lv_assert_handler, which the OS hooks define (the image crashes).
void lv_assert_handler(void) __attribute__((noreturn));
#define LV_ASSERT_MSG(expr, msg)                                                                   \
    do {                                                                                           \
        if (!(expr)) {                                                                             \
            LV_LOG_ERROR("Asserted at expression: %s (%s)", #expr, msg);                           \
            lv_assert_handler();                                                                   \
        }                                                                                          \
    } while (0)
#define LV_ASSERT_NULL(p) LV_ASSERT_MSG(p != NULL, "NULL pointer")

void lv_init(void);
void lv_deinit(void);
bool lv_is_initialized(void);

// ---- Timers ------------------------------------------------------------------------------

typedef struct lv_timer_t lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t* timer);

lv_timer_t* lv_timer_create(lv_timer_cb_t cb, uint32_t period, void* user_data);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
// Runs the timer at the next handler call, whatever its period.
void lv_timer_ready(lv_timer_t* timer);
// Runs this many times, then deletes itself (-1: for ever).
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void* lv_timer_get_user_data(lv_timer_t* timer);
// Runs every due timer once; returns the milliseconds until the next one is due.
uint32_t lv_timer_handler(void);
// Calls lv_timer_handler at most every LV_DEF_REFR_PERIOD / 2 ms of the tick source (the
// calling loop may call it more often).
void lv_timer_periodic_handler(void);

#define LV_DEF_REFR_PERIOD 16
// Spaces between the end and the start of a circularly scrolling label's text.
#define LV_LABEL_WAIT_CHAR_COUNT 3
#define LV_LABEL_DOT_NUM 3

// ---- Operating system ----------------------------------------------------------------------

// The library's OS hooks (LVGL's custom OS setting): the image defines them on the runtime
// (lib/lvgl_addons), host tools and tests with lv_os_none (no threads: the renderer runs on
// the caller's thread, the lock does nothing).
struct MavoMutex;
struct MavoThread;

typedef struct {
    struct MavoMutex* mavo_mutex;
} lv_mutex_t;

typedef struct {
    struct MavoThread* mavo_thread;
    void (*callback)(void* user_data);
    void* user_data;
} lv_thread_t;

typedef struct {
    void* sync_thread; // the thread that waits, or null
    bool sync_pending; // a signal that came while nobody waited
} lv_thread_sync_t;

typedef enum {
    LV_THREAD_PRIO_LOWEST = 0,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void* user_data), size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal_isr(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

// The library's global lock, taken by lv_timer_handler for each run and by every other
// thread that touches objects. Not recursive.
lv_result_t lv_lock(void);
lv_result_t lv_lock_isr(void);
void lv_unlock(void);

// The software renderer's thread and its stack.
#define LV_DRAW_THREAD_NAME "swdraw"
#define LV_DRAW_THREAD_PRIO LV_THREAD_PRIO_HIGH
#define LV_DRAW_THREAD_STACK_SIZE 4096

// ---- Animations ----------------------------------------------------------------------------

typedef enum { LV_ANIM_OFF = 0, LV_ANIM_ON = 1 } lv_anim_enable_t;

typedef struct lv_anim_t lv_anim_t;
typedef void (*lv_anim_exec_xcb_t)(void* var, int32_t value);
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t* a, int32_t value);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_start_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_deleted_cb_t)(lv_anim_t* a);
typedef int32_t (*lv_anim_get_value_cb_t)(lv_anim_t* a);
// The value of an animation at its current time (start_value .. end_value).
typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t* a);

#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFFu
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFFu
// Fixed-point resolution of the paths' progress.
#define LV_ANIM_RESOLUTION 1024

// An animation: a template filled by the setters, copied by lv_anim_start.
struct lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_custom_exec_cb_t custom_exec_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_completed_cb_t completed_cb;
    lv_anim_deleted_cb_t deleted_cb;
    lv_anim_get_value_cb_t get_value_cb;
    void* user_data;
    lv_anim_path_cb_t path_cb;
    int32_t start_value;
    int32_t current_value;
    int32_t end_value;
    int32_t duration; // ms of one run
    int32_t act_time; // ms into the run; negative while the delay lasts
    uint32_t playback_delay;
    uint32_t playback_duration;
    uint32_t repeat_delay;
    uint32_t repeat_cnt;
    uint32_t last_timer_run;
    uint8_t playback_now : 1;
    uint8_t run_round : 1;
    uint8_t start_cb_called : 1;
    uint8_t early_apply : 1;
};

void lv_anim_init(lv_anim_t* a);
void lv_anim_set_var(lv_anim_t* a, void* var);
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb);
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end);
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_time(lv_anim_t* a, uint32_t duration);
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb);
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb);
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb);
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb);
void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t get_value_cb);
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_time(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt);
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_early_apply(lv_anim_t* a, bool en);
void lv_anim_set_user_data(lv_anim_t* a, void* user_data);
void* lv_anim_get_user_data(const lv_anim_t* a);
uint32_t lv_anim_get_delay(const lv_anim_t* a);
uint32_t lv_anim_get_time(const lv_anim_t* a);
uint32_t lv_anim_get_repeat_count(const lv_anim_t* a);
// Starts a copy of the template (replacing a running one of the same variable and
// function) and returns the running copy.
lv_anim_t* lv_anim_start(const lv_anim_t* a);
// Deletes the running animations of var with exec_cb (null: any); true when one was found.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
void lv_anim_delete_all(void);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
uint16_t lv_anim_count_running(void);
// The duration in ms of moving from start to end at `speed` units per second.
uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end);
// The y of a cubic Bezier curve from (0, 0) to (1024, 1024) with the control points (x1, y1)
// and (x2, y2), at the x t (all in 0..1024; y may leave that range).
int32_t lv_cubic_bezier(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_overshoot(const lv_anim_t* a);
int32_t lv_anim_path_bounce(const lv_anim_t* a);
int32_t lv_anim_path_step(const lv_anim_t* a);

// ---- Fonts -------------------------------------------------------------------------------

typedef struct lv_font_t lv_font_t;

typedef struct {
    const lv_font_t* resolved_font; // the font the glyph was found in (after fallbacks)
    uint16_t adv_w;                 // advance in pixels
    uint16_t box_w, box_h;          // bitmap size
    int16_t ofs_x;                  // bitmap left from the pen position
    int16_t ofs_y;                  // bitmap bottom above the base line
    uint8_t bpp;                    // bits per pixel of the stored bitmap
    uint32_t gid;                   // glyph index inside the resolved font
    bool is_placeholder;            // the font has no such glyph
} lv_font_glyph_dsc_t;

struct lv_font_t {
    // Fills the descriptor of a letter (the next letter is given for kerning); false when
    // the font has no such glyph.
    bool (*get_glyph_dsc)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter,
                          uint32_t letter_next);
    // Writes the glyph's bitmap as 8-bit coverage, box_w × box_h bytes, into out.
    bool (*get_glyph_bitmap)(const lv_font_glyph_dsc_t* dsc, uint8_t* out);
    int32_t line_height; // height of a text line
    int32_t base_line;   // distance from the bottom of the line to the base line
    int8_t underline_position;
    int8_t underline_thickness;
    const void* dsc; // the font format's own data
    const lv_font_t* fallback;
    void* user_data;
};

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter,
                           uint32_t letter_next);
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
int32_t lv_font_get_line_height(const lv_font_t* font);
const lv_font_t* lv_font_get_default(void);

// The library's text-font format (the format of compiled fonts).
typedef struct {
    uint32_t bitmap_index; // byte offset of the glyph's bitmap
    uint32_t adv_w;        // advance in 1/16 pixel
    uint16_t box_w, box_h;
    int16_t ofs_x, ofs_y;
} lv_font_fmt_txt_glyph_dsc_t;

typedef enum {
    LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL = 0,
    LV_FONT_FMT_TXT_CMAP_SPARSE_FULL = 1,
    LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY = 2,
    LV_FONT_FMT_TXT_CMAP_SPARSE_TINY = 3,
} lv_font_fmt_txt_cmap_type_t;

typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
    const uint16_t* unicode_list;  // sparse maps: letter - range_start, ascending
    const void* glyph_id_ofs_list; // full maps: uint8_t (format 0) or uint16_t (sparse)
    uint16_t list_length;
    lv_font_fmt_txt_cmap_type_t type;
} lv_font_fmt_txt_cmap_t;

typedef struct {
    const void* glyph_ids; // pairs of glyph ids, uint8_t or uint16_t by glyph_ids_size
    const int8_t* values;
    uint32_t pair_cnt;
    uint8_t glyph_ids_size; // 0: one byte per id, 1: two bytes
} lv_font_fmt_txt_kern_pair_t;

typedef struct {
    const int8_t* class_pair_values; // left_class_cnt × right_class_cnt
    const uint8_t* left_class_mapping;
    const uint8_t* right_class_mapping;
    uint8_t left_class_cnt;
    uint8_t right_class_cnt;
} lv_font_fmt_txt_kern_classes_t;

typedef enum {
    LV_FONT_FMT_TXT_PLAIN = 0,
    LV_FONT_FMT_TXT_COMPRESSED = 1,
    LV_FONT_FMT_TXT_COMPRESSED_NO_PREFILTER = 2,
} lv_font_fmt_txt_bitmap_format_t;

typedef struct {
    const uint8_t* glyph_bitmap;
    const lv_font_fmt_txt_glyph_dsc_t* glyph_dsc;
    const lv_font_fmt_txt_cmap_t* cmaps;
    const void* kern_dsc; // pairs or classes by kern_classes
    uint16_t kern_scale;  // 12.4 fixed point
    uint16_t cmap_num;
    uint8_t bpp;          // 1, 2, 3, 4 or 8
    uint8_t kern_classes; // 0: pairs, 1: classes
    uint8_t bitmap_format;
} lv_font_fmt_txt_dsc_t;

bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter,
                                   uint32_t letter_next);
bool lv_font_get_bitmap_fmt_txt(const lv_font_glyph_dsc_t* dsc, uint8_t* out);

// Binary ".font" files as lv_font_conv --format bin writes them; null on any fault.
lv_font_t* lv_binfont_create(const char* path);
lv_font_t* lv_binfont_create_from_buffer(const void* buffer, uint32_t size);
void lv_binfont_destroy(lv_font_t* font);

// The built-in pixel font (5 pixels above the base line, 1 bit per pixel, printable ASCII).
extern const lv_font_t lv_font_pixel_5;

// ---- File system -------------------------------------------------------------------------

typedef enum {
    LV_FS_RES_OK = 0,
    LV_FS_RES_HW_ERR,
    LV_FS_RES_FS_ERR,
    LV_FS_RES_NOT_EX,
    LV_FS_RES_FULL,
    LV_FS_RES_LOCKED,
    LV_FS_RES_DENIED,
    LV_FS_RES_BUSY,
    LV_FS_RES_TOUT,
    LV_FS_RES_NOT_IMP,
    LV_FS_RES_OUT_OF_MEM,
    LV_FS_RES_INV_PARAM,
    LV_FS_RES_UNKNOWN,
} lv_fs_res_t;

typedef enum { LV_FS_MODE_WR = 1, LV_FS_MODE_RD = 2 } lv_fs_mode_t;
typedef enum { LV_FS_SEEK_SET = 0, LV_FS_SEEK_CUR = 1, LV_FS_SEEK_END = 2 } lv_fs_whence_t;

typedef struct lv_fs_drv_t lv_fs_drv_t;
struct lv_fs_drv_t {
    char letter;
    uint32_t cache_size;
    bool (*ready_cb)(lv_fs_drv_t* drv);
    void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
    lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
    lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
    lv_fs_res_t (*write_cb)(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw,
                            uint32_t* bw);
    lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
    lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
    void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
    lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
    lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
    void* user_data;
};

// A driver's read cache (when its cache_size is set): the file's bytes start .. end.
typedef struct {
    uint32_t start, end; // end is one past the last cached byte
    uint32_t position;   // the reader's position in the file
    uint8_t* buffer;
} lv_fs_file_cache_t;

typedef struct {
    void* file_d;
    lv_fs_drv_t* drv;
    lv_fs_file_cache_t* cache;
} lv_fs_file_t;

void lv_fs_drv_init(lv_fs_drv_t* drv);
void lv_fs_drv_register(lv_fs_drv_t* drv);
lv_fs_drv_t* lv_fs_get_drv(char letter);
// The drive letter paths without "X:" go to (LVGL's LV_FS_DEFAULT_DRIVE_LETTER).
void lv_fs_set_default_drive(char letter);
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p);
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw);

// ---- Objects, classes, events ------------------------------------------------------------

typedef struct lv_obj_t lv_obj_t;
typedef struct lv_display_t lv_display_t;
typedef struct lv_obj_class_t lv_obj_class_t;
typedef struct lv_event_t lv_event_t;
typedef struct lv_style_t lv_style_t;

typedef enum {
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_CLICKED,
    LV_EVENT_KEY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_DRAW_MAIN_BEGIN,
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_DRAW_MAIN_END,
    LV_EVENT_DRAW_POST_BEGIN,
    LV_EVENT_DRAW_POST,
    LV_EVENT_DRAW_POST_END,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_CREATE,
    LV_EVENT_DELETE,
    LV_EVENT_CHILD_CHANGED,
    LV_EVENT_CHILD_CREATED,
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE,
    LV_EVENT_INVALIDATE_AREA,
    LV_EVENT_REFR_START,
    LV_EVENT_RENDER_START,
    LV_EVENT_RENDER_READY,
    LV_EVENT_FLUSH_START,
    LV_EVENT_FLUSH_FINISH,
    LV_EVENT_REFR_READY,
    LV_EVENT_LAST,
    LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

struct lv_event_t {
    void* current_target;
    void* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
    uint8_t deleted : 1;
    uint8_t stop_processing : 1;
};

struct lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    void* user_data;
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t instance_size; // bytes of the class's object (its lv_obj_t first)
};

extern const lv_obj_class_t lv_obj_class;
extern const lv_obj_class_t lv_label_class;

lv_obj_t* lv_event_get_target(lv_event_t* e);
lv_obj_t* lv_event_get_current_target(lv_event_t* e);
void* lv_event_get_target_obj(lv_event_t* e);
lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
void lv_event_stop_processing(lv_event_t* e);
// The drawing layer of a draw event.
struct lv_layer_t* lv_event_get_layer(lv_event_t* e);
// Runs the event handler of the class above class_p (call it first in a class's handler).
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);

void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter, void* user_data);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t cb);
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param);

typedef uint32_t lv_obj_flag_t;
enum {
    LV_OBJ_FLAG_HIDDEN = 1u << 0,
    LV_OBJ_FLAG_CLICKABLE = 1u << 1,
    LV_OBJ_FLAG_CLICK_FOCUSABLE = 1u << 2,
    LV_OBJ_FLAG_CHECKABLE = 1u << 3,
    LV_OBJ_FLAG_SCROLLABLE = 1u << 4,
    LV_OBJ_FLAG_SCROLL_ELASTIC = 1u << 5,
    LV_OBJ_FLAG_SCROLL_MOMENTUM = 1u << 6,
    LV_OBJ_FLAG_SCROLL_ONE = 1u << 7,
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = 1u << 10,
    LV_OBJ_FLAG_SNAPPABLE = 1u << 12,
    LV_OBJ_FLAG_PRESS_LOCK = 1u << 13,
    LV_OBJ_FLAG_EVENT_BUBBLE = 1u << 14,
    LV_OBJ_FLAG_IGNORE_LAYOUT = 1u << 18,
    LV_OBJ_FLAG_FLOATING = 1u << 19,
    LV_OBJ_FLAG_OVERFLOW_VISIBLE = 1u << 21,
};

typedef uint16_t lv_state_t;
enum {
    LV_STATE_DEFAULT = 0x0000,
    LV_STATE_CHECKED = 0x0001,
    LV_STATE_FOCUSED = 0x0002,
    LV_STATE_FOCUS_KEY = 0x0004,
    LV_STATE_EDITED = 0x0008,
    LV_STATE_HOVERED = 0x0010,
    LV_STATE_PRESSED = 0x0020,
    LV_STATE_SCROLLED = 0x0040,
    LV_STATE_DISABLED = 0x0080,
    LV_STATE_ANY = 0xFFFF,
};

typedef uint32_t lv_part_t;
enum {
    LV_PART_MAIN = 0x000000,
    LV_PART_SCROLLBAR = 0x010000,
    LV_PART_INDICATOR = 0x020000,
    LV_PART_KNOB = 0x030000,
    LV_PART_SELECTED = 0x040000,
    LV_PART_ITEMS = 0x050000,
    LV_PART_CURSOR = 0x060000,
    LV_PART_ANY = 0x0F0000,
};

// A part ORed with a state: which styles a value applies to.
typedef uint32_t lv_style_selector_t;

typedef enum {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
    // Outside another object (lv_obj_align_to only).
    LV_ALIGN_OUT_TOP_LEFT,
    LV_ALIGN_OUT_TOP_MID,
    LV_ALIGN_OUT_TOP_RIGHT,
    LV_ALIGN_OUT_BOTTOM_LEFT,
    LV_ALIGN_OUT_BOTTOM_MID,
    LV_ALIGN_OUT_BOTTOM_RIGHT,
    LV_ALIGN_OUT_LEFT_TOP,
    LV_ALIGN_OUT_LEFT_MID,
    LV_ALIGN_OUT_LEFT_BOTTOM,
    LV_ALIGN_OUT_RIGHT_TOP,
    LV_ALIGN_OUT_RIGHT_MID,
    LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

lv_obj_t* lv_obj_create(lv_obj_t* parent);
// For custom classes: allocate and link the object, then initialise it (theme, constructor,
// LV_EVENT_CREATE), as LVGL's class functions do.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
void lv_obj_delete(lv_obj_t* obj);
void lv_obj_clean(lv_obj_t* obj);
bool lv_obj_is_valid(const lv_obj_t* obj);

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
// True when the object's class is class_p or derives from it.
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
// The child at index (negative: from the end), or null.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t index);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(const lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
// Places obj once, by the current layout, against another object (null: its parent), inside
// or outside it; it keeps that position (top left in its parent) until set otherwise.
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs);
// Computes positions and sizes of every object of the object's screen that needs it.
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
int32_t lv_obj_get_x(const lv_obj_t* obj);
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
// The size of the object's own content (a label's text), as LV_EVENT_GET_SELF_SIZE answers.
int32_t lv_obj_get_self_width(const lv_obj_t* obj);
int32_t lv_obj_get_self_height(const lv_obj_t* obj);
// Marks the object's area (or a part of the display) for redraw.
void lv_obj_invalidate(const lv_obj_t* obj);
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area);
// Asks for a new layout (sizes or positions that depend on content changed).
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);

// ---- Styles ------------------------------------------------------------------------------

typedef enum {
    LV_STYLE_PROP_INV = 0,
    LV_STYLE_WIDTH,
    LV_STYLE_HEIGHT,
    LV_STYLE_MIN_WIDTH,
    LV_STYLE_MAX_WIDTH,
    LV_STYLE_MIN_HEIGHT,
    LV_STYLE_MAX_HEIGHT,
    LV_STYLE_X,
    LV_STYLE_Y,
    LV_STYLE_ALIGN,
    LV_STYLE_RADIUS,
    LV_STYLE_PAD_TOP,
    LV_STYLE_PAD_BOTTOM,
    LV_STYLE_PAD_LEFT,
    LV_STYLE_PAD_RIGHT,
    LV_STYLE_PAD_ROW,
    LV_STYLE_PAD_COLUMN,
    LV_STYLE_MARGIN_TOP,
    LV_STYLE_MARGIN_BOTTOM,
    LV_STYLE_MARGIN_LEFT,
    LV_STYLE_MARGIN_RIGHT,
    LV_STYLE_BG_COLOR,
    LV_STYLE_BG_OPA,
    LV_STYLE_BORDER_COLOR,
    LV_STYLE_BORDER_OPA,
    LV_STYLE_BORDER_WIDTH,
    LV_STYLE_OUTLINE_COLOR,
    LV_STYLE_OUTLINE_OPA,
    LV_STYLE_OUTLINE_WIDTH,
    LV_STYLE_TEXT_COLOR,
    LV_STYLE_TEXT_OPA,
    LV_STYLE_TEXT_FONT,
    LV_STYLE_TEXT_LETTER_SPACE,
    LV_STYLE_TEXT_LINE_SPACE,
    LV_STYLE_TEXT_ALIGN,
    LV_STYLE_IMAGE_OPA,
    LV_STYLE_IMAGE_RECOLOR,
    LV_STYLE_IMAGE_RECOLOR_OPA,
    LV_STYLE_OPA,
    LV_STYLE_LENGTH,
    LV_STYLE_ANIM_DURATION,
    LV_STYLE_ANIM,
    LV_STYLE_LAYOUT,
    LV_STYLE_FLEX_FLOW,
    LV_STYLE_FLEX_MAIN_PLACE,
    LV_STYLE_FLEX_CROSS_PLACE,
    LV_STYLE_FLEX_TRACK_PLACE,
    LV_STYLE_FLEX_GROW,
    LV_STYLE_BG_GRAD_COLOR,
    LV_STYLE_BG_GRAD_DIR,
    LV_STYLE_BG_MAIN_STOP,
    LV_STYLE_BG_GRAD_STOP,
    LV_STYLE_BG_GRAD,
    LV_STYLE_TRANSLATE_X,
    LV_STYLE_TRANSLATE_Y,
    LV_STYLE_BLEND_MODE,
    LV_STYLE_OUTLINE_PAD,
    LV_STYLE_PROP_COUNT,
} lv_style_prop_t;

typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

// Layouts: an object with LV_LAYOUT_FLEX places its children in rows or columns.
typedef enum { LV_LAYOUT_NONE = 0, LV_LAYOUT_FLEX = 1 } lv_layout_t;

#define LV_FLEX_COLUMN (1 << 0)
#define LV_FLEX_WRAP (1 << 2)
#define LV_FLEX_REVERSE (1 << 3)

typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP | LV_FLEX_REVERSE,
} lv_flex_flow_t;

typedef enum {
    LV_FLEX_ALIGN_START = 0,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

typedef enum { LV_GRAD_DIR_NONE = 0, LV_GRAD_DIR_VER = 1, LV_GRAD_DIR_HOR = 2 } lv_grad_dir_t;

#define LV_GRADIENT_MAX_STOPS 2

typedef struct {
    lv_color_t color;
    lv_opa_t opa;
    uint8_t frac; // position 0..255 along the gradient
} lv_gradient_stop_t;

// A gradient of colour and opacity stops (LV_STYLE_BG_GRAD); it takes the place of the
// background colour, opacity and the simple gradient properties.
typedef struct {
    lv_gradient_stop_t stops[LV_GRADIENT_MAX_STOPS];
    uint8_t stops_count;
    lv_grad_dir_t dir;
} lv_grad_dsc_t;

typedef enum {
    LV_BLEND_MODE_NORMAL = 0,
    LV_BLEND_MODE_ADDITIVE,
    LV_BLEND_MODE_SUBTRACTIVE,
    LV_BLEND_MODE_MULTIPLY,
    LV_BLEND_MODE_DIFFERENCE,
} lv_blend_mode_t;

typedef enum {
    LV_TEXT_ALIGN_AUTO = 0,
    LV_TEXT_ALIGN_LEFT,
    LV_TEXT_ALIGN_CENTER,
    LV_TEXT_ALIGN_RIGHT,
} lv_text_align_t;

typedef struct {
    lv_style_prop_t prop;
    lv_style_value_t value;
} lv_style_entry_t;

// A shared style: a list of properties, owned by the caller, added to objects by reference.
struct lv_style_t {
    lv_style_entry_t* entries;
    uint16_t count;
};

void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
// Whether children take the parent's value when they have none of their own.
bool lv_style_prop_is_inherited(lv_style_prop_t prop);
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);

void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
// The value the object uses now in a part (its state, then inheritance, then the default).
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
// Tells the object (and its children, for inherited properties) that a style changed.
void lv_obj_report_style_change(lv_style_t* style);
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);

#define LV_GRAPHICS_STYLE_SETTERS(X)                                                               \
    X(width, LV_STYLE_WIDTH, int32_t, num)                                                         \
    X(height, LV_STYLE_HEIGHT, int32_t, num)                                                       \
    X(min_width, LV_STYLE_MIN_WIDTH, int32_t, num)                                                 \
    X(max_width, LV_STYLE_MAX_WIDTH, int32_t, num)                                                 \
    X(min_height, LV_STYLE_MIN_HEIGHT, int32_t, num)                                               \
    X(max_height, LV_STYLE_MAX_HEIGHT, int32_t, num)                                               \
    X(x, LV_STYLE_X, int32_t, num)                                                                 \
    X(y, LV_STYLE_Y, int32_t, num)                                                                 \
    X(align, LV_STYLE_ALIGN, lv_align_t, num)                                                      \
    X(radius, LV_STYLE_RADIUS, int32_t, num)                                                       \
    X(pad_top, LV_STYLE_PAD_TOP, int32_t, num)                                                     \
    X(pad_bottom, LV_STYLE_PAD_BOTTOM, int32_t, num)                                               \
    X(pad_left, LV_STYLE_PAD_LEFT, int32_t, num)                                                   \
    X(pad_right, LV_STYLE_PAD_RIGHT, int32_t, num)                                                 \
    X(pad_row, LV_STYLE_PAD_ROW, int32_t, num)                                                     \
    X(pad_column, LV_STYLE_PAD_COLUMN, int32_t, num)                                               \
    X(margin_top, LV_STYLE_MARGIN_TOP, int32_t, num)                                               \
    X(margin_bottom, LV_STYLE_MARGIN_BOTTOM, int32_t, num)                                         \
    X(margin_left, LV_STYLE_MARGIN_LEFT, int32_t, num)                                             \
    X(margin_right, LV_STYLE_MARGIN_RIGHT, int32_t, num)                                           \
    X(bg_color, LV_STYLE_BG_COLOR, lv_color_t, color)                                              \
    X(bg_opa, LV_STYLE_BG_OPA, lv_opa_t, num)                                                      \
    X(border_color, LV_STYLE_BORDER_COLOR, lv_color_t, color)                                      \
    X(border_opa, LV_STYLE_BORDER_OPA, lv_opa_t, num)                                              \
    X(border_width, LV_STYLE_BORDER_WIDTH, int32_t, num)                                           \
    X(outline_color, LV_STYLE_OUTLINE_COLOR, lv_color_t, color)                                    \
    X(outline_opa, LV_STYLE_OUTLINE_OPA, lv_opa_t, num)                                            \
    X(outline_width, LV_STYLE_OUTLINE_WIDTH, int32_t, num)                                         \
    X(outline_pad, LV_STYLE_OUTLINE_PAD, int32_t, num)                                             \
    X(text_color, LV_STYLE_TEXT_COLOR, lv_color_t, color)                                          \
    X(text_opa, LV_STYLE_TEXT_OPA, lv_opa_t, num)                                                  \
    X(text_font, LV_STYLE_TEXT_FONT, const lv_font_t*, ptr)                                        \
    X(text_letter_space, LV_STYLE_TEXT_LETTER_SPACE, int32_t, num)                                 \
    X(text_line_space, LV_STYLE_TEXT_LINE_SPACE, int32_t, num)                                     \
    X(text_align, LV_STYLE_TEXT_ALIGN, lv_text_align_t, num)                                       \
    X(image_opa, LV_STYLE_IMAGE_OPA, lv_opa_t, num)                                                \
    X(image_recolor, LV_STYLE_IMAGE_RECOLOR, lv_color_t, color)                                    \
    X(image_recolor_opa, LV_STYLE_IMAGE_RECOLOR_OPA, lv_opa_t, num)                                \
    X(opa, LV_STYLE_OPA, lv_opa_t, num)                                                            \
    X(length, LV_STYLE_LENGTH, int32_t, num)                                                       \
    X(anim_duration, LV_STYLE_ANIM_DURATION, uint32_t, num)                                        \
    X(anim, LV_STYLE_ANIM, const lv_anim_t*, ptr)                                                  \
    X(layout, LV_STYLE_LAYOUT, uint16_t, num)                                                      \
    X(flex_flow, LV_STYLE_FLEX_FLOW, lv_flex_flow_t, num)                                          \
    X(flex_main_place, LV_STYLE_FLEX_MAIN_PLACE, lv_flex_align_t, num)                             \
    X(flex_cross_place, LV_STYLE_FLEX_CROSS_PLACE, lv_flex_align_t, num)                           \
    X(flex_track_place, LV_STYLE_FLEX_TRACK_PLACE, lv_flex_align_t, num)                           \
    X(flex_grow, LV_STYLE_FLEX_GROW, uint8_t, num)                                                 \
    X(bg_grad_color, LV_STYLE_BG_GRAD_COLOR, lv_color_t, color)                                    \
    X(bg_grad_dir, LV_STYLE_BG_GRAD_DIR, lv_grad_dir_t, num)                                       \
    X(bg_main_stop, LV_STYLE_BG_MAIN_STOP, int32_t, num)                                           \
    X(bg_grad_stop, LV_STYLE_BG_GRAD_STOP, int32_t, num)                                           \
    X(bg_grad, LV_STYLE_BG_GRAD, const lv_grad_dsc_t*, ptr)                                        \
    X(translate_x, LV_STYLE_TRANSLATE_X, int32_t, num)                                             \
    X(translate_y, LV_STYLE_TRANSLATE_Y, int32_t, num)                                             \
    X(blend_mode, LV_STYLE_BLEND_MODE, lv_blend_mode_t, num)

// lv_style_set_<name>(style, value) and lv_obj_set_style_<name>(obj, value, selector).
#define LV_GRAPHICS_DECLARE_SETTER(name, prop, type, field)                                        \
    void lv_style_set_##name(lv_style_t* style, type value);                                       \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector);         \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
LV_GRAPHICS_STYLE_SETTERS(LV_GRAPHICS_DECLARE_SETTER)
#undef LV_GRAPHICS_DECLARE_SETTER

void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_style_set_pad_all(lv_style_t* style, int32_t value);
void lv_style_set_pad_hor(lv_style_t* style, int32_t value);
void lv_style_set_pad_ver(lv_style_t* style, int32_t value);
void lv_style_set_pad_gap(lv_style_t* style, int32_t value);
void lv_style_set_flex_align(lv_style_t* style, lv_flex_align_t main_place,
                             lv_flex_align_t cross_place, lv_flex_align_t track_place);

// ---- Layouts -------------------------------------------------------------------------------

void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
// Sets the flex layout with this flow.
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
// Placement along the flow, of each item across it, and of the tracks (rows or columns).
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);
// The item takes this share of its track's free space (0: its own size).
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);
bool lv_obj_is_layout_positioned(const lv_obj_t* obj);

// ---- Scrolling -----------------------------------------------------------------------------

typedef enum {
    LV_SCROLLBAR_MODE_OFF = 0,
    LV_SCROLLBAR_MODE_ON,
    LV_SCROLLBAR_MODE_ACTIVE,
    LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum {
    LV_SCROLL_SNAP_NONE = 0,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

typedef enum {
    LV_DIR_NONE = 0x00,
    LV_DIR_LEFT = 1 << 0,
    LV_DIR_RIGHT = 1 << 1,
    LV_DIR_TOP = 1 << 2,
    LV_DIR_BOTTOM = 1 << 3,
    LV_DIR_HOR = LV_DIR_LEFT | LV_DIR_RIGHT,
    LV_DIR_VER = LV_DIR_TOP | LV_DIR_BOTTOM,
    LV_DIR_ALL = LV_DIR_HOR | LV_DIR_VER,
} lv_dir_t;

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
// How far the content is scrolled: right of / below its start (lv_obj_get_scroll_x, _y),
// and how much of it lies beyond each edge of the content area.
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_top(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_left(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(const lv_obj_t* obj);
// Moves the content by (dx, dy): positive values move it right and down (so they show what
// lies left of and above the view). The bounded form keeps it within the content.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim);
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim);
// Scrolls so that the content's point (x, y) is at the top left of the content area.
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim);
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim);
// Scrolls the parent so that obj is in view (at its snap position when the parent snaps).
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim);
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim);
bool lv_obj_is_scrolling(const lv_obj_t* obj);
void lv_obj_update_snap(lv_obj_t* obj, lv_anim_enable_t anim);

// ---- Themes ------------------------------------------------------------------------------

typedef struct lv_theme_t lv_theme_t;
typedef void (*lv_theme_apply_cb_t)(lv_theme_t* theme, lv_obj_t* obj);
struct lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent; // applied first
    void* user_data;
    lv_display_t* disp;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
};
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb);
void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent);
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
// Applies the theme of the object's display (used by lv_obj_class_init_obj).
void lv_theme_apply(lv_obj_t* obj);

// ---- Displays ----------------------------------------------------------------------------

typedef enum {
    LV_DISPLAY_RENDER_MODE_PARTIAL = 0,
    LV_DISPLAY_RENDER_MODE_DIRECT,
    LV_DISPLAY_RENDER_MODE_FULL,
} lv_display_render_mode_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);
typedef void (*lv_display_flush_wait_cb_t)(lv_display_t* disp);

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
lv_display_t* lv_display_get_next(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t cf);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
// Only LV_DISPLAY_RENDER_MODE_DIRECT with one full-frame buffer is supported: buf1 must
// hold the whole frame, buf2 must be null.
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_set_flush_wait_cb(lv_display_t* disp, lv_display_flush_wait_cb_t wait_cb);
void lv_display_flush_ready(lv_display_t* disp);
// True in the flush callback of the last area of a refresh.
bool lv_display_flush_is_last(lv_display_t* disp);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* theme);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t cb, lv_event_code_t filter,
                             void* user_data);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
void lv_screen_load(lv_obj_t* screen);
lv_obj_t* lv_screen_active(void);
lv_obj_t* lv_layer_top(void);
lv_obj_t* lv_layer_sys(void);
lv_obj_t* lv_layer_bottom(void);
// The display's refresh timer (period LV_DEF_REFR_PERIOD ms).
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);
// Renders and flushes the dirty areas of a display at once.
void lv_refr_now(lv_display_t* disp);
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area);

// ---- Drawing -----------------------------------------------------------------------------

// Where a draw event draws: the display's buffer and the area to keep to.
typedef struct lv_layer_t {
    lv_display_t* disp;
    uint8_t* buf;
    uint32_t stride; // bytes per row
    lv_color_format_t color_format;
    lv_area_t buf_area; // the buffer's area in display coordinates
    lv_area_t clip_area;
    lv_opa_t opa;               // opacity inherited from the parents
    lv_blend_mode_t blend_mode; // of the object being drawn
} lv_layer_t;

typedef enum {
    LV_TEXT_FLAG_NONE = 0,
    LV_TEXT_FLAG_EXPAND = 1, // no wrapping: lines only end at line ends
} lv_text_flag_t;

typedef struct {
    lv_color_t bg_color;
    lv_opa_t bg_opa;
    int32_t radius;
    lv_color_t border_color;
    lv_opa_t border_opa;
    int32_t border_width;
    lv_grad_dsc_t bg_grad; // used instead of bg_color and bg_opa when its dir is set
    // A ring around the rectangle, outline_pad away from it, over everything else.
    lv_color_t outline_color;
    lv_opa_t outline_opa;
    int32_t outline_width;
    int32_t outline_pad;
} lv_draw_rect_dsc_t;

typedef struct {
    const char* text;
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    int32_t letter_space;
    int32_t line_space;
    lv_text_align_t align;
    uint8_t flag; // lv_text_flag_t
} lv_draw_label_dsc_t;

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);

// ---- Text and labels ---------------------------------------------------------------------

// Size of a text: the width of its widest line and the height of its lines (lines wrap at
// spaces to max_width unless the flag says LV_TEXT_FLAG_EXPAND).
void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font,
                      int32_t letter_space, int32_t line_space, int32_t max_width,
                      lv_text_flag_t flag);

// Long modes: wrap and grow; wrap and end the last line that fits with "..."; scroll a line
// that is too long back and forth, or round in a circle (its start following its end after
// three spaces); clip. The scrolls follow the label's animation style (delays, repeats) and
// take LV_STYLE_ANIM_DURATION ms per run (0: 40 pixels per second).
typedef enum {
    LV_LABEL_LONG_WRAP = 0,
    LV_LABEL_LONG_DOT,
    LV_LABEL_LONG_SCROLL,
    LV_LABEL_LONG_SCROLL_CIRCULAR,
    LV_LABEL_LONG_CLIP,
} lv_label_long_mode_t;

lv_obj_t* lv_label_create(lv_obj_t* parent);
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
const char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);

// ---- Bars --------------------------------------------------------------------------------

extern const lv_obj_class_t lv_bar_class;

// A bar: its main part is the track, LV_PART_INDICATOR the filled share from the left.
lv_obj_t* lv_bar_create(lv_obj_t* parent);
// The value is kept within the range; with LV_ANIM_ON the indicator moves to it over the
// bar's LV_STYLE_ANIM_DURATION (0: at once).
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);

// ---- Focus groups --------------------------------------------------------------------------

// Objects that take the focus in turn: the focused one has LV_STATE_FOCUSED and got
// LV_EVENT_FOCUSED (the one before it LV_EVENT_DEFOCUSED); an object with
// LV_OBJ_FLAG_SCROLL_ON_FOCUS is scrolled into view. The first object added takes the focus;
// hidden objects are passed over.
typedef struct lv_group_t lv_group_t;
typedef void (*lv_group_focus_cb_t)(lv_group_t* group);

lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
void lv_group_set_default(lv_group_t* group);
lv_group_t* lv_group_get_default(void);
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
// Leaves its group; the focus, if it had it, moves on to the next object.
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_remove_all_objs(lv_group_t* group);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
void lv_group_focus_freeze(lv_group_t* group, bool en);
// Whether the focus goes round from the last object to the first and back (default: yes).
void lv_group_set_wrap(lv_group_t* group, bool en);
bool lv_group_get_wrap(lv_group_t* group);
void lv_group_set_focus_cb(lv_group_t* group, lv_group_focus_cb_t focus_cb);
void lv_group_set_editing(lv_group_t* group, bool edit);
bool lv_group_get_editing(const lv_group_t* group);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
uint32_t lv_group_get_obj_count(const lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(const lv_group_t* group, uint32_t index);
void lv_group_set_user_data(lv_group_t* group, void* user_data);
void* lv_group_get_user_data(const lv_group_t* group);
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);
bool lv_obj_is_focused(const lv_obj_t* obj);

// ---- Object layout (for custom classes) ---------------------------------------------------

typedef struct lv_obj_style_link_t lv_obj_style_link_t;

struct lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    lv_obj_t** children;
    uint32_t child_cnt;
    lv_display_t* disp; // set on screens; children find it through their screen
    lv_area_t coords;
    lv_obj_style_link_t* styles; // local style first, then shared styles, newest first
    uint32_t style_cnt;
    struct lv_obj_event_link_t* events;
    uint32_t event_cnt;
    void* user_data;
    lv_obj_flag_t flags;
    lv_state_t state;
    bool layout_inv;
    bool valid;
    lv_point_t scroll;        // content moved left and up by this much (LVGL's scroll x, y)
    uint8_t scrollbar_mode;   // lv_scrollbar_mode_t
    uint8_t scroll_snap_x;    // lv_scroll_snap_t
    uint8_t scroll_snap_y;    // lv_scroll_snap_t
    uint8_t scroll_dir;       // lv_dir_t
    bool layout_positioned;   // placed by its parent's layout in the last pass
    struct lv_group_t* group; // the focus group it is in, or null
};

// A label's own data (the class's instance, lv_obj_t first).
typedef struct {
    lv_obj_t obj;
    char* text;
    bool static_text;
    lv_label_long_mode_t long_mode;
    int32_t scroll_offset; // pixels the text is moved left in the scrolling modes
    int32_t text_width;    // of the one line in the scrolling modes
} lv_label_t;

// A bar's own data.
typedef struct {
    lv_obj_t obj;
    int32_t value, min, max;
    int32_t shown; // the value drawn: behind value while an animation moves it there
} lv_bar_t;

#ifdef __cplusplus
}
#endif

// Images, image decoders, the canvas and QR codes.
#include "lvgl_images.h"
