// Drawing images (any colour format, with opacity and recolouring) and the image widget, which
// decodes its source when it is set and keeps it decoded while it is shown.
#include <string.h>

#include "image_pixels.h"
#include "internal.h"

namespace {

// Draws images pixel by pixel onto a layer and builds the image widget on the same routine.
// lv_draw_image opens a decoder for one call and closes it again, while the widget opens its
// decoder in lv_image_set_src and keeps it open across draw events until the source changes or the
// object is destroyed. Both end in draw_decoded, which clips and hands rows to blend_row, from a
// whole decoded buffer or line by line. The widget's source, type, header and decoder are replaced
// together, so forget_src must run before a new source is stored. Symbols are drawn as label text
// instead.
lv_opa_t mul_opa(lv_opa_t a, lv_opa_t b) {
    // Adding 127 rounds to the nearest value: 128 and 128 give (16384 + 127) / 255 = 64, and 255
    // with 255 stays 255.
    return static_cast<lv_opa_t>((a * b + 127) / 255);
}

// The two weights add up to 255, so the result stays between bg and fg: fg 200 over bg 100 at
// opacity 51 gives 120.
uint8_t mix(uint8_t fg, uint8_t bg, lv_opa_t opa) {
    return static_cast<uint8_t>((fg * opa + bg * (255 - opa) + 127) / 255);
}

// first_col is the column of row that lands on x1. With the image at x 10 and the clip starting at
// 14 it is 4, so screen column 14 reads image column 4.
void blend_row(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const graphics::ImageView& v,
               const uint8_t* row, int32_t first_col, int32_t x1, int32_t x2, int32_t y) {
    lv_opa_t opa = mul_opa(dsc->opa, layer->opa);
    bool alpha_only = lv_color_format_is_alpha_only(v.cf);
    for (int32_t x = x1; x <= x2; x++) {
        lv_color32_t px = graphics::image_row_pixel(v, row, x - x1 + first_col);
        lv_color_t c{px.blue, px.green, px.red};
        // Alpha-only pixels are read as black with an alpha, so the recolour is their only colour
        // and recolor_opa is not consulted.
        if (alpha_only) {
            c = dsc->recolor;
        } else if (dsc->recolor_opa != 0) {
            c = lv_color_t{mix(dsc->recolor.blue, c.blue, dsc->recolor_opa),
                           mix(dsc->recolor.green, c.green, dsc->recolor_opa),
                           mix(dsc->recolor.red, c.red, dsc->recolor_opa)};
        }
        graphics::blend_pixel(layer, x, y, c, mul_opa(px.alpha, opa));
    }
}

// Draws an open image with its top-left corner at coords' (clipped to coords and the layer).
void draw_decoded(lv_layer_t* layer, lv_image_decoder_dsc_t* dec, const lv_draw_image_dsc_t* dsc,
                  const lv_area_t* coords) {
    // Areas include their last pixel, hence the - 1: a 10 pixel wide image at x 5 ends at 14.
    lv_area_t image{coords->x1, coords->y1, coords->x1 + static_cast<int32_t>(dec->header.w) - 1,
                    coords->y1 + static_cast<int32_t>(dec->header.h) - 1};
    lv_area_t clip;
    // Clipping to the image as well as to coords keeps the row and column indexes below inside the
    // pixel data.
    if (!lv_area_intersect(&clip, &image, coords) ||
        !lv_area_intersect(&clip, &clip, &layer->clip_area)) {
        return;
    }
    graphics::ImageView v;
    // A buffer present here holds the whole picture; without one the rows are fetched through
    // get_area further down.
    if (dec->decoded != nullptr) {
        const lv_draw_buf_t* d = dec->decoded;
        if (!graphics::image_view(d->header, d->data, d->data_size, &v)) {
            return;
        }
        for (int32_t y = clip.y1; y <= clip.y2; y++) {
            const uint8_t* row = v.rows + static_cast<size_t>(y - image.y1) * v.stride;
            blend_row(layer, dsc, v, row, clip.x1 - image.x1, clip.x1, clip.x2, y);
        }
        return;
    }
    // Line by line from the decoder.
    lv_area_t full{clip.x1 - image.x1, clip.y1 - image.y1, clip.x2 - image.x1, clip.y2 - image.y1};
    // LV_COORD_MIN tells the decoder that no line was delivered yet. Each call writes back the
    // line it delivered, and the next call continues below it.
    lv_area_t line{0, LV_COORD_MIN, 0, LV_COORD_MIN};
    // The end of the area and a failed read both end the loop, so after a read error the lines
    // already drawn stay.
    while (lv_image_decoder_get_area(dec, &full, &line) == LV_RESULT_OK) {
        const lv_draw_buf_t* d = dec->decoded;
        if (!graphics::image_view(d->header, d->data, d->data_size, &v)) {
            return;
        }
        // The line buffer begins at the clip's first column, so the column offset is 0; line is
        // relative to the image and needs image.y1 added.
        blend_row(layer, dsc, v, v.rows, 0, clip.x1, clip.x2, line.y1 + image.y1);
    }
}

lv_image_t* as_image(lv_obj_t* obj) {
    return reinterpret_cast<lv_image_t*>(obj);
}

void close_decoder(lv_image_t* img) {
    if (img->decoder_open) {
        lv_image_decoder_close(&img->decoder_dsc);
        img->decoder_open = false;
    }
}

// Closes the decoder first, since its descriptor still refers to src. Only paths and symbols are
// the widget's own copies and get freed; an image descriptor belongs to the caller.
void forget_src(lv_image_t* img) {
    close_decoder(img);
    if (img->src_type == LV_IMAGE_SRC_FILE || img->src_type == LV_IMAGE_SRC_SYMBOL) {
        lv_free(const_cast<void*>(img->src));
    }
    img->src = nullptr;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    img->header = lv_image_header_t{};
}

void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    as_image(obj)->src_type = LV_IMAGE_SRC_UNKNOWN;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    forget_src(as_image(obj));
}

lv_area_t content_area(lv_obj_t* obj) {
    return lv_area_t{obj->coords.x1 + lv_obj_get_style_pad_left(obj, LV_PART_MAIN),
                     obj->coords.y1 + lv_obj_get_style_pad_top(obj, LV_PART_MAIN),
                     obj->coords.x2 - lv_obj_get_style_pad_right(obj, LV_PART_MAIN),
                     obj->coords.y2 - lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN)};
}

// Takes the text colour from the image recolour style, without regard to its recolour opacity.
void draw_symbol(lv_obj_t* obj, lv_layer_t* layer, const lv_area_t* content) {
    lv_draw_label_dsc_t dsc;
    lv_draw_label_dsc_init(&dsc);
    dsc.text = static_cast<const char*>(as_image(obj)->src);
    dsc.font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    dsc.color = lv_obj_get_style_image_recolor(obj, LV_PART_MAIN);
    dsc.opa = lv_obj_get_style_image_opa(obj, LV_PART_MAIN);
    dsc.flag = LV_TEXT_FLAG_EXPAND;
    lv_draw_label(layer, &dsc, content);
}

void draw_image(lv_obj_t* obj, lv_layer_t* layer) {
    lv_image_t* img = as_image(obj);
    lv_area_t content = content_area(obj);
    if (img->src_type == LV_IMAGE_SRC_SYMBOL) {
        draw_symbol(obj, layer, &content);
        return;
    }
    // Without a source, or after a failed decode, there is nothing to draw.
    if (!img->decoder_open) {
        return;
    }
    lv_draw_image_dsc_t dsc;
    lv_draw_image_dsc_init(&dsc);
    dsc.opa = lv_obj_get_style_image_opa(obj, LV_PART_MAIN);
    dsc.recolor = lv_obj_get_style_image_recolor(obj, LV_PART_MAIN);
    dsc.recolor_opa = lv_obj_get_style_image_recolor_opa(obj, LV_PART_MAIN);
    // The picture sits in the middle of the content area.
    int32_t x =
        content.x1 + (lv_area_get_width(&content) - static_cast<int32_t>(img->header.w)) / 2;
    // An image larger than the content area overhangs both sides equally: height 60 in 40 starts
    // 10 pixels above it.
    int32_t y =
        content.y1 + (lv_area_get_height(&content) - static_cast<int32_t>(img->header.h)) / 2;
    lv_area_t at{x, y, x + static_cast<int32_t>(img->header.w) - 1,
                 y + static_cast<int32_t>(img->header.h) - 1};
    draw_decoded(layer, &img->decoder_dsc, &dsc, &at);
}

void image_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) {
        return;
    }
    lv_obj_t* obj = lv_event_get_current_target(e);
    lv_image_t* img = as_image(obj);
    lv_event_code_t code = lv_event_get_code(e);
    if (code == LV_EVENT_GET_SELF_SIZE) {
        auto* size = static_cast<lv_point_t*>(lv_event_get_param(e));
        lv_point_t own{static_cast<int32_t>(img->header.w), static_cast<int32_t>(img->header.h)};
        if (img->src_type == LV_IMAGE_SRC_SYMBOL) {
            // A symbol's header holds only a placeholder size, so the text is measured with the
            // font it will be drawn in.
            lv_text_get_size(&own, static_cast<const char*>(img->src),
                             lv_obj_get_style_text_font(obj, LV_PART_MAIN), 0, 0, 0,
                             LV_TEXT_FLAG_EXPAND);
        }
        // The size is only ever raised, so a larger value already in the event parameter survives.
        size->x = own.x > size->x ? own.x : size->x;
        size->y = own.y > size->y ? own.y : size->y;
    } else if (code == LV_EVENT_DRAW_MAIN) {
        draw_image(obj, lv_event_get_layer(e));
    }
}

char* copy_text(const char* text) {
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(lv_malloc(n));
    if (copy != nullptr) {
        memcpy(copy, text, n);
    }
    return copy;
}

} // namespace

extern "C" {

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc) {
    memset(dsc, 0, sizeof *dsc);
    dsc->opa = LV_OPA_COVER;
}

void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
    lv_image_decoder_dsc_t dec;
    lv_image_decoder_args_t args{};
    // Indexed pixels are looked up in their palette while blending, so the decoder need not expand
    // them to 32 bits first.
    args.use_indexed = true;
    if (lv_image_decoder_open(&dec, dsc->src, &args) != LV_RESULT_OK) {
        return;
    }
    draw_decoded(layer, &dec, dsc, coords);
    lv_image_decoder_close(&dec);
}

const lv_obj_class_t lv_image_class = {&lv_obj_class,   image_constructor, image_destructor,
                                       image_event,     nullptr,           "image",
                                       LV_SIZE_CONTENT, LV_SIZE_CONTENT,   sizeof(lv_image_t)};

lv_obj_t* lv_image_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_image_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_image_set_src(lv_obj_t* obj, const void* src) {
    lv_image_t* img = as_image(obj);
    // Marks the old picture for redrawing before it goes, which also covers the early returns
    // below.
    lv_obj_invalidate(obj);
    lv_image_src_t type = lv_image_src_get_type(src);
    // Paths and symbols are copied before the old source goes: src may be that one.
    char* copy = nullptr;
    if (type == LV_IMAGE_SRC_FILE || type == LV_IMAGE_SRC_SYMBOL) {
        copy = copy_text(static_cast<const char*>(src));
        if (copy == nullptr) {
            LV_LOG_WARN("Out of memory");
        }
    }
    forget_src(img);
    lv_obj_mark_layout_as_dirty(obj);
    // A null source simply clears the widget, and a path or symbol that could not be copied ends
    // the same way.
    if (src == nullptr ||
        ((type == LV_IMAGE_SRC_FILE || type == LV_IMAGE_SRC_SYMBOL) && copy == nullptr)) {
        return;
    }
    // A descriptor is kept by pointer, so it must outlive its use by the widget.
    img->src = copy != nullptr ? copy : src;
    img->src_type = type;
    // Uses img->src from here on, because src may have pointed at the copy that forget_src just
    // freed.
    if (lv_image_decoder_get_info(img->src, &img->header) != LV_RESULT_OK) {
        LV_LOG_WARN("failed to get image info");
        forget_src(img);
        return;
    }
    // Decoded once, now: a file that cannot be decoded leaves the image empty.
    if (type != LV_IMAGE_SRC_SYMBOL) {
        lv_image_decoder_args_t args{};
        args.use_indexed = true;
        if (lv_image_decoder_open(&img->decoder_dsc, img->src, &args) != LV_RESULT_OK) {
            LV_LOG_WARN("failed to open image");
            forget_src(img);
            return;
        }
        // Set only after a successful open, so forget_src on the failure path does not close the
        // decoder a second time.
        img->decoder_open = true;
    }
    lv_obj_invalidate(obj);
}

// For paths and symbols this is the widget's own copy, valid until the source is next changed or
// the widget is destroyed.
const void* lv_image_get_src(lv_obj_t* obj) {
    return as_image(obj)->src;
}

} // extern "C"
