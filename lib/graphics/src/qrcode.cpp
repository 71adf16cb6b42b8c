// The QR-code widget: a square 1-bit canvas (palette: light, dark) whose modules libqrencode
// computes, each drawn as a square of whole pixels, the code centred.
#include <qrencode.h>
#include <string.h>

#include "internal.h"

namespace {

// Turns a run of bytes into a QR code drawn on a canvas with two palette entries. The size has to
// be set first, because it allocates the buffer that an update draws into; without one, an update
// is refused. Pixels hold palette indexes rather than colours, so a colour change rewrites the
// palette and leaves the drawn modules alone. A new size starts with a blank canvas and needs
// another update.
lv_qrcode_t* as_qrcode(lv_obj_t* obj) {
    return reinterpret_cast<lv_qrcode_t*>(obj);
}

void set_palette(lv_obj_t* obj) {
    lv_qrcode_t* q = as_qrcode(obj);
    lv_canvas_set_palette(
        obj, 0,
        lv_color32_make(q->light_color.red, q->light_color.green, q->light_color.blue, 255));
    lv_canvas_set_palette(
        obj, 1, lv_color32_make(q->dark_color.red, q->dark_color.green, q->dark_color.blue, 255));
}

void qrcode_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_qrcode_t* q = as_qrcode(obj);
    q->dark_color = lv_color_black();
    q->light_color = lv_color_white();
}

void qrcode_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // Fetched before the source is cleared and destroyed after it, so the image no longer points
    // at the buffer when it is freed.
    lv_draw_buf_t* buf = lv_canvas_get_draw_buf(obj);
    lv_image_set_src(obj, nullptr);
    lv_draw_buf_destroy(buf);
}

} // namespace

extern "C" {

const lv_obj_class_t lv_qrcode_class = {
    &lv_canvas_class, qrcode_constructor, qrcode_destructor,  nullptr, nullptr, "qrcode",
    LV_SIZE_CONTENT,  LV_SIZE_CONTENT,    sizeof(lv_qrcode_t)};

lv_obj_t* lv_qrcode_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_qrcode_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
    lv_draw_buf_t* old = lv_canvas_get_draw_buf(obj);
    lv_draw_buf_t* buf =
        size > 0 ? lv_draw_buf_create(static_cast<uint32_t>(size), static_cast<uint32_t>(size),
                                      LV_COLOR_FORMAT_I1, 0)
                 : nullptr;
    // A size of zero or less ends here as well; the widget then keeps its old buffer and size.
    if (buf == nullptr) {
        LV_LOG_WARN("Out of memory");
        return;
    }
    as_qrcode(obj)->size = size;
    lv_canvas_set_draw_buf(obj, buf);
    // The old buffer goes only once the canvas has the new one. The palette is set again because
    // an indexed buffer carries its own.
    lv_draw_buf_destroy(old);
    set_palette(obj);
    // In an indexed canvas the first member of the colour is the palette index, so this fills with
    // entry 0, the light colour.
    lv_canvas_fill_bg(obj, lv_color_t{0, 0, 0}, LV_OPA_COVER);
}

void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color) {
    as_qrcode(obj)->dark_color = color;
    set_palette(obj);
}

void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color) {
    as_qrcode(obj)->light_color = color;
    set_palette(obj);
}

lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len) {
    lv_qrcode_t* q = as_qrcode(obj);
    if (lv_canvas_get_draw_buf(obj) == nullptr || data == nullptr || data_len == 0) {
        return LV_RESULT_INVALID;
    }
    // Version 0 lets the library choose the smallest symbol that holds the data, here at the
    // lowest error correction level.
    QRcode* code = QRcode_encodeData(static_cast<int>(data_len),
                                     static_cast<const unsigned char*>(data), 0, QR_ECLEVEL_L);
    if (code == nullptr) {
        LV_LOG_WARN("The data does not fit a QR code");
        return LV_RESULT_INVALID;
    }
    int32_t modules = code->width;
    // Rounds down to whole pixels: 21 modules on 200 pixels give a scale of 9, so 189 pixels are
    // used. Of the 11 left over, 5 become the left and top margin and 6 stay at the right and
    // bottom.
    int32_t scale = q->size / modules;
    if (scale < 1) {
        LV_LOG_WARN("A QR code of %d modules does not fit %d pixels", static_cast<int>(modules),
                    static_cast<int>(q->size));
        QRcode_free(code);
        return LV_RESULT_INVALID;
    }
    int32_t margin = (q->size - modules * scale) / 2;
    // Every failure has returned by now, so a refused update leaves the previous code on the
    // canvas.
    lv_canvas_fill_bg(obj, lv_color_t{0, 0, 0}, LV_OPA_COVER);
    for (int32_t my = 0; my < modules; my++) {
        for (int32_t mx = 0; mx < modules; mx++) {
            // Bit 0 of a module's byte says whether it is dark; the other bits describe its role
            // in the symbol.
            if ((code->data[my * modules + mx] & 1) == 0) {
                continue;
            }
            for (int32_t y = 0; y < scale; y++) {
                for (int32_t x = 0; x < scale; x++) {
                    lv_canvas_set_px(obj, margin + mx * scale + x, margin + my * scale + y,
                                     lv_color_t{1, 0, 0}, LV_OPA_COVER);
                }
            }
        }
    }
    QRcode_free(code);
    return LV_RESULT_OK;
}

} // extern "C"
