// Images with the LVGL 9 interface: image descriptors and headers, the image decoders (the
// binary ".image" decoder registered by lv_init), the image widget, drawing images, the canvas
// and the QR-code widget. Included by lvgl.h.
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bits per pixel of a colour format (0 for unknown ones).
uint8_t lv_color_format_get_bpp(lv_color_format_t cf);
bool lv_color_format_is_indexed(lv_color_format_t cf);
bool lv_color_format_is_alpha_only(lv_color_format_t cf);
// Palette entries of an indexed format (2^bits), 0 for the others.
uint32_t lv_color_indexed_palette_size(lv_color_format_t cf);
// Bytes of a row of w pixels without padding.
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf);

// A 32-bit colour with alpha, in memory blue, green, red, alpha (an ARGB8888 pixel, a palette
// entry).
typedef struct {
    uint8_t blue, green, red, alpha;
} lv_color32_t;

lv_color32_t lv_color32_make(uint8_t r, uint8_t g, uint8_t b, uint8_t a);

#define LV_IMAGE_HEADER_MAGIC 0x19

enum {
    LV_IMAGE_FLAGS_PREMULTIPLIED = 0x0001,
    LV_IMAGE_FLAGS_MODIFIABLE = 0x0002,
    LV_IMAGE_FLAGS_COMPRESSED = 0x0008,
    LV_IMAGE_FLAGS_ALLOCATED = 0x0010,
};

// The 12 bytes that start an image, in memory and in a ".image" file (little-endian).
typedef struct {
    uint32_t magic : 8;
    uint32_t cf : 8;
    uint32_t flags : 16;
    uint32_t w : 16;
    uint32_t h : 16;
    uint32_t stride : 16;
    uint32_t reserved_2 : 16;
} lv_image_header_t;

// An image in memory: for indexed formats the palette (lv_color32_t entries) then the rows of
// indices, most significant bits first; for the others the rows of pixels, `stride` bytes each.
typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
} lv_image_dsc_t;

// Compressed image data: this block follows the header.
typedef enum {
    LV_IMAGE_COMPRESS_NONE = 0,
    LV_IMAGE_COMPRESS_RLE = 1,
    LV_IMAGE_COMPRESS_LZ4 = 2,
} lv_image_compress_t;

// A pixel buffer the library allocated (decoded images, canvas buffers).
typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    uint8_t* data;
    void* unaligned_data;
} lv_draw_buf_t;

// A buffer of w × h pixels (stride 0: rows without padding); null when memory runs out.
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* buf);

// What an image source is: a descriptor (starts with the magic byte), a path (printable
// text) or a symbol (text from U+0080 on).
typedef enum {
    LV_IMAGE_SRC_VARIABLE = 0,
    LV_IMAGE_SRC_FILE = 1,
    LV_IMAGE_SRC_SYMBOL = 2,
    LV_IMAGE_SRC_UNKNOWN = 3,
} lv_image_src_t;

lv_image_src_t lv_image_src_get_type(const void* src);

// ---- Decoders ----------------------------------------------------------------------------

typedef struct lv_image_decoder_t lv_image_decoder_t;
typedef struct lv_image_decoder_dsc_t lv_image_decoder_dsc_t;

typedef struct {
    bool stride_auto;
    bool premultiply;
    bool no_cache;
    bool use_indexed; // keep indexed images as indices (otherwise: 32-bit pixels)
    bool flush_cache;
} lv_image_decoder_args_t;

typedef lv_result_t (*lv_image_decoder_info_f_t)(lv_image_decoder_t* decoder,
                                                 lv_image_decoder_dsc_t* dsc,
                                                 lv_image_header_t* header);
typedef lv_result_t (*lv_image_decoder_open_f_t)(lv_image_decoder_t* decoder,
                                                 lv_image_decoder_dsc_t* dsc);
typedef lv_result_t (*lv_image_decoder_get_area_cb_t)(lv_image_decoder_t* decoder,
                                                      lv_image_decoder_dsc_t* dsc,
                                                      const lv_area_t* full_area,
                                                      lv_area_t* decoded_area);
typedef void (*lv_image_decoder_close_f_t)(lv_image_decoder_t* decoder,
                                           lv_image_decoder_dsc_t* dsc);

struct lv_image_decoder_t {
    lv_image_decoder_info_f_t info_cb;
    lv_image_decoder_open_f_t open_cb;
    lv_image_decoder_get_area_cb_t get_area_cb;
    lv_image_decoder_close_f_t close_cb;
    const char* name;
    void* user_data;
    lv_image_decoder_t* next;
};

struct lv_image_decoder_dsc_t {
    lv_image_decoder_t* decoder;
    lv_image_decoder_args_t args;
    const void* src;
    lv_image_src_t src_type;
    lv_fs_file_t file; // a file source while the decoder keeps it open
    lv_image_header_t header;
    // The whole decoded image, or null when the decoder gives it line by line (get_area).
    const lv_draw_buf_t* decoded;
    const lv_color32_t* palette;
    uint32_t palette_size;
    const char* error_msg;
    void* user_data; // the decoder's own
};

lv_image_decoder_t* lv_image_decoder_create(void);
void lv_image_decoder_delete(lv_image_decoder_t* decoder);
lv_image_decoder_t* lv_image_decoder_get_next(lv_image_decoder_t* decoder);
void lv_image_decoder_set_info_cb(lv_image_decoder_t* decoder, lv_image_decoder_info_f_t info_cb);
void lv_image_decoder_set_open_cb(lv_image_decoder_t* decoder, lv_image_decoder_open_f_t open_cb);
void lv_image_decoder_set_get_area_cb(lv_image_decoder_t* decoder,
                                      lv_image_decoder_get_area_cb_t get_area_cb);
void lv_image_decoder_set_close_cb(lv_image_decoder_t* decoder,
                                   lv_image_decoder_close_f_t close_cb);

// The header of a source through the first decoder that takes it.
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header);
// Opens a source (args may be null): on success dsc->decoded holds the image, or
// lv_image_decoder_get_area gives it line by line; close it with lv_image_decoder_close.
lv_result_t lv_image_decoder_open(lv_image_decoder_dsc_t* dsc, const void* src,
                                  const lv_image_decoder_args_t* args);
// Decodes the next line of full_area into dsc->decoded; decoded_area->y1 = LV_COORD_MIN asks for
// the first one. LV_RESULT_INVALID once the area is done.
lv_result_t lv_image_decoder_get_area(lv_image_decoder_dsc_t* dsc, const lv_area_t* full_area,
                                      lv_area_t* decoded_area);
void lv_image_decoder_close(lv_image_decoder_dsc_t* dsc);

#define LV_COORD_MIN (-(1 << 29) + 1)

// The binary image decoder: descriptors, and files whose extension is "image".
void lv_bin_decoder_init(void);
lv_result_t lv_bin_decoder_info(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                lv_image_header_t* header);
lv_result_t lv_bin_decoder_open(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc);
lv_result_t lv_bin_decoder_get_area(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                    const lv_area_t* full_area, lv_area_t* decoded_area);
void lv_bin_decoder_close(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc);

// ---- Drawing -----------------------------------------------------------------------------

typedef struct {
    const void* src;
    lv_opa_t opa;
    lv_color_t recolor; // mixed into every pixel at recolor_opa; the colour of alpha-only images
    lv_opa_t recolor_opa;
} lv_draw_image_dsc_t;

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);
// Draws an image source with its top-left corner at coords (clipped to coords and the layer).
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);

// ---- The image widget ----------------------------------------------------------------------

extern const lv_obj_class_t lv_image_class;

lv_obj_t* lv_image_create(lv_obj_t* parent);
// A descriptor, a path or a symbol; a source no decoder takes leaves the image empty (null).
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);

typedef struct {
    lv_obj_t obj;
    const void* src; // the descriptor, or the image's own copy of a path or symbol
    lv_image_src_t src_type;
    lv_image_header_t header;
    lv_image_decoder_dsc_t decoder_dsc; // kept open while the image is shown
    bool decoder_open;
} lv_image_t;

// ---- Canvas --------------------------------------------------------------------------------

extern const lv_obj_class_t lv_canvas_class;

// An image whose pixels live in a buffer of the caller's.
lv_obj_t* lv_canvas_create(lv_obj_t* parent);
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf);
// A pixel of any format with 8 or more bits per pixel, and of indexed ones: there the colour's
// blue value is the index (as in LVGL); the alpha of A8 and AL88 pixels is opa.
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
// Sets a palette entry of an indexed canvas.
void lv_canvas_set_palette(lv_obj_t* obj, uint8_t index, lv_color32_t color);
lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj);

typedef struct {
    lv_image_t image;
    lv_image_dsc_t dsc; // the buffer as an image
    lv_draw_buf_t* draw_buf;
} lv_canvas_t;

// ---- QR codes ----------------------------------------------------------------------------

extern const lv_obj_class_t lv_qrcode_class;

// A QR code: a square canvas of the given size in pixels, drawn with whole pixels per module
// and centred (the light colour around it).
lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
// Encodes the data (byte mode, the smallest version that fits); LV_RESULT_INVALID when it does
// not fit or memory runs out.
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);

typedef struct {
    lv_canvas_t canvas;
    int32_t size;
    lv_color_t dark_color;
    lv_color_t light_color;
} lv_qrcode_t;

#ifdef __cplusplus
}
#endif
