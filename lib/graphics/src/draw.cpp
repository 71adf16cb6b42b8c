// The software renderer: rectangles (fill, border, rounded corners with anti-aliased edges)
// and text, blended into L8 or RGB888 buffers within the layer's clip area.
#include <string.h>

#include "internal.h"

namespace {

lv_opa_t mul_opa(lv_opa_t a, lv_opa_t b) {
    return static_cast<lv_opa_t>((a * b + 127) / 255);
}

uint8_t mix(uint8_t fg, uint8_t bg, lv_opa_t opa) {
    return static_cast<uint8_t>((fg * opa + bg * (255 - opa) + 127) / 255);
}

// One channel of a colour blended over the buffer's by a blend mode.
uint8_t blend(uint8_t fg, uint8_t bg, lv_opa_t opa, lv_blend_mode_t mode) {
    int32_t v;
    switch (mode) {
    case LV_BLEND_MODE_ADDITIVE:
        v = bg + (fg * opa + 127) / 255;
        return static_cast<uint8_t>(v > 255 ? 255 : v);
    case LV_BLEND_MODE_SUBTRACTIVE:
        v = bg - (fg * opa + 127) / 255;
        return static_cast<uint8_t>(v < 0 ? 0 : v);
    case LV_BLEND_MODE_MULTIPLY:
        return mix(static_cast<uint8_t>((fg * bg + 127) / 255), bg, opa);
    case LV_BLEND_MODE_DIFFERENCE:
        return mix(static_cast<uint8_t>(fg > bg ? fg - bg : bg - fg), bg, opa);
    default:
        return mix(fg, bg, opa);
    }
}

// The colour and opacity of a gradient at a position 0..255 along it.
void gradient_at(const lv_grad_dsc_t* g, int32_t pos, lv_color_t* color, lv_opa_t* opa) {
    const lv_gradient_stop_t* a = &g->stops[0];
    const lv_gradient_stop_t* b = &g->stops[g->stops_count > 1 ? 1 : 0];
    if (pos <= a->frac || a == b) {
        *color = a->color;
        *opa = a->opa;
        return;
    }
    if (pos >= b->frac) {
        *color = b->color;
        *opa = b->opa;
        return;
    }
    auto t = static_cast<lv_opa_t>((pos - a->frac) * 255 / (b->frac - a->frac));
    *color = lv_color_t{mix(b->color.blue, a->color.blue, t),
                        mix(b->color.green, a->color.green, t), mix(b->color.red, a->color.red, t)};
    *opa = mix(b->opa, a->opa, t);
}

// Coverage 0..255 of pixel (x, y) by a rounded rectangle: 4 × 4 samples in the corners.
uint8_t rounded_coverage(const lv_area_t* a, int32_t r, int32_t x, int32_t y) {
    if (x < a->x1 || x > a->x2 || y < a->y1 || y > a->y2) {
        return 0;
    }
    if (r <= 0) {
        return 255;
    }
    // The corner circle's centre and the samples, in eighths of a pixel.
    int32_t cx;
    int32_t cy;
    if (x < a->x1 + r) {
        cx = (a->x1 + r) * 8;
    } else if (x > a->x2 - r) {
        cx = (a->x2 + 1 - r) * 8;
    } else {
        return 255;
    }
    if (y < a->y1 + r) {
        cy = (a->y1 + r) * 8;
    } else if (y > a->y2 - r) {
        cy = (a->y2 + 1 - r) * 8;
    } else {
        return 255;
    }
    int32_t r8 = r * 8;
    int inside = 0;
    for (int sy = 0; sy < 4; sy++) {
        for (int sx = 0; sx < 4; sx++) {
            int32_t dx = x * 8 + sx * 2 + 1 - cx;
            int32_t dy = y * 8 + sy * 2 + 1 - cy;
            inside += dx * dx + dy * dy <= r8 * r8 ? 1 : 0;
        }
    }
    return static_cast<uint8_t>(inside * 255 / 16);
}

} // namespace

namespace graphics {

void blend_pixel(lv_layer_t* layer, int32_t x, int32_t y, lv_color_t c, lv_opa_t opa) {
    if (opa == 0) {
        return;
    }
    uint8_t* p = layer->buf + static_cast<uint32_t>(y - layer->buf_area.y1) * layer->stride;
    int32_t col = x - layer->buf_area.x1;
    lv_blend_mode_t mode = layer->blend_mode;
    if (layer->color_format == LV_COLOR_FORMAT_L8) {
        p[col] = blend(lv_color_luminance(c), p[col], opa, mode);
    } else if (layer->color_format == LV_COLOR_FORMAT_RGB888) {
        p += col * 3;
        p[0] = blend(c.blue, p[0], opa, mode);
        p[1] = blend(c.green, p[1], opa, mode);
        p[2] = blend(c.red, p[2], opa, mode);
    }
}

} // namespace graphics

extern "C" {

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
    memset(dsc, 0, sizeof *dsc);
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->border_opa = LV_OPA_COVER;
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    lv_area_t clip;
    if (!lv_area_intersect(&clip, &layer->clip_area, coords)) {
        return;
    }
    int32_t w = lv_area_get_width(coords);
    int32_t h = lv_area_get_height(coords);
    int32_t short_side = w < h ? w : h;
    int32_t r = dsc->radius > short_side / 2 ? short_side / 2 : dsc->radius;
    int32_t bw = dsc->border_width;
    lv_area_t inner{coords->x1 + bw, coords->y1 + bw, coords->x2 - bw, coords->y2 - bw};
    int32_t inner_r = r - bw > 0 ? r - bw : 0;
    lv_opa_t bg_opa = mul_opa(dsc->bg_opa, layer->opa);
    lv_opa_t border_opa = mul_opa(dsc->border_opa, layer->opa);
    bool grad = dsc->bg_grad.dir != LV_GRAD_DIR_NONE && dsc->bg_grad.stops_count > 0;
    if (!grad && bg_opa == 0 && (bw <= 0 || border_opa == 0)) {
        return;
    }
    for (int32_t y = clip.y1; y <= clip.y2; y++) {
        for (int32_t x = clip.x1; x <= clip.x2; x++) {
            uint8_t outer = rounded_coverage(coords, r, x, y);
            if (outer == 0) {
                continue;
            }
            if (grad) {
                int32_t along =
                    dsc->bg_grad.dir == LV_GRAD_DIR_HOR ? x - coords->x1 : y - coords->y1;
                int32_t span = dsc->bg_grad.dir == LV_GRAD_DIR_HOR ? w - 1 : h - 1;
                lv_color_t c;
                lv_opa_t o;
                gradient_at(&dsc->bg_grad, span > 0 ? along * 255 / span : 0, &c, &o);
                graphics::blend_pixel(layer, x, y, c, mul_opa(outer, mul_opa(o, layer->opa)));
            } else if (bg_opa != 0) {
                graphics::blend_pixel(layer, x, y, dsc->bg_color, mul_opa(outer, bg_opa));
            }
            if (bw > 0 && border_opa != 0) {
                uint8_t in = inner.x1 <= inner.x2 && inner.y1 <= inner.y2
                                 ? rounded_coverage(&inner, inner_r, x, y)
                                 : 0;
                uint8_t ring = static_cast<uint8_t>(outer > in ? outer - in : 0);
                graphics::blend_pixel(layer, x, y, dsc->border_color, mul_opa(ring, border_opa));
            }
        }
    }
}

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc) {
    memset(dsc, 0, sizeof *dsc);
    dsc->font = lv_font_get_default();
    dsc->opa = LV_OPA_COVER;
}

} // extern "C"
