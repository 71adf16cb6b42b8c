// The software renderer: rectangles (fill, border, rounded corners with anti-aliased edges)
// and text, blended into L8 or RGB888 buffers within the layer's clip area.
#include <string.h>

#include <algorithm>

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

namespace {

// Blends one colour over a run of pixels [x1, x2] of row y: the same result as blend_pixel on
// each of them, with the colour converted once and opaque normal runs written straight.
void blend_span(lv_layer_t* layer, int32_t y, int32_t x1, int32_t x2, lv_color_t c, lv_opa_t opa) {
    if (opa == 0 || x1 > x2) {
        return;
    }
    uint8_t* p = layer->buf + static_cast<uint32_t>(y - layer->buf_area.y1) * layer->stride;
    auto n = static_cast<size_t>(x2 - x1) + 1;
    auto col = static_cast<size_t>(x1 - layer->buf_area.x1);
    lv_blend_mode_t mode = layer->blend_mode;
    bool overwrite = opa == LV_OPA_COVER && mode == LV_BLEND_MODE_NORMAL;
    if (layer->color_format == LV_COLOR_FORMAT_L8) {
        uint8_t l = lv_color_luminance(c);
        p += col;
        if (overwrite) {
            memset(p, l, n);
            return;
        }
        for (size_t i = 0; i < n; i++) {
            p[i] = blend(l, p[i], opa, mode);
        }
    } else if (layer->color_format == LV_COLOR_FORMAT_RGB888) {
        p += col * 3;
        uint8_t* end = p + n * 3;
        if (overwrite) {
            for (; p < end; p += 3) {
                p[0] = c.blue;
                p[1] = c.green;
                p[2] = c.red;
            }
            return;
        }
        for (; p < end; p += 3) {
            p[0] = blend(c.blue, p[0], opa, mode);
            p[1] = blend(c.green, p[1], opa, mode);
            p[2] = blend(c.red, p[2], opa, mode);
        }
    }
}

// The columns of row y that a rounded rectangle covers fully (coverage 255): all of it
// outside the corner rows, between the corners inside them. Empty (x1 > x2) when the row
// misses the rectangle.
struct Span {
    int32_t x1;
    int32_t x2;
};
Span full_span(const lv_area_t* a, int32_t r, int32_t y) {
    if (y < a->y1 || y > a->y2 || a->x1 > a->x2) {
        return {1, 0};
    }
    if (r > 0 && (y < a->y1 + r || y > a->y2 - r)) {
        return {a->x1 + r, a->x2 - r};
    }
    return {a->x1, a->x2};
}

// Draws a rectangle row by row: the fully covered middle of each row as runs, only the
// anti-aliased corner pixels one by one.
class RectPainter {
  public:
    RectPainter(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords)
        : layer_(layer), dsc_(dsc), coords_(*coords) {
        int32_t w = lv_area_get_width(coords);
        int32_t h = lv_area_get_height(coords);
        int32_t short_side = w < h ? w : h;
        r_ = dsc->radius > short_side / 2 ? short_side / 2 : dsc->radius;
        int32_t bw = dsc->border_width;
        inner_ = lv_area_t{coords->x1 + bw, coords->y1 + bw, coords->x2 - bw, coords->y2 - bw};
        inner_r_ = r_ - bw > 0 ? r_ - bw : 0;
        inner_valid_ = inner_.x1 <= inner_.x2 && inner_.y1 <= inner_.y2;
        bg_opa_ = mul_opa(dsc->bg_opa, layer->opa);
        border_opa_ = mul_opa(dsc->border_opa, layer->opa);
        grad_ = dsc->bg_grad.dir != LV_GRAD_DIR_NONE && dsc->bg_grad.stops_count > 0;
        border_ = bw > 0 && border_opa_ != 0;
    }

    bool visible() const { return grad_ || bg_opa_ != 0 || border_; }

    // Row y between columns x1 and x2 (inside the rectangle).
    void row(int32_t y, int32_t x1, int32_t x2) const {
        Span full = full_span(&coords_, r_, y);
        int32_t s1 = full.x1 > x1 ? full.x1 : x1;
        int32_t s2 = full.x2 < x2 ? full.x2 : x2;
        if (s1 > s2) {
            pixels(y, x1, x2);
            return;
        }
        pixels(y, x1, s1 - 1);
        background_run(y, s1, s2);
        if (border_) {
            border_run(y, s1, s2);
        }
        pixels(y, s2 + 1, x2);
    }

  private:
    // Pixels of row y one by one, with their corner coverage.
    void pixels(int32_t y, int32_t x1, int32_t x2) const {
        for (int32_t x = x1; x <= x2; x++) {
            uint8_t outer = rounded_coverage(&coords_, r_, x, y);
            if (outer == 0) {
                continue;
            }
            background_pixel(x, y, outer);
            if (border_) {
                border_pixel(x, y, outer);
            }
        }
    }

    void background_pixel(int32_t x, int32_t y, uint8_t coverage) const {
        if (grad_) {
            lv_color_t c;
            lv_opa_t o;
            gradient(x, y, &c, &o);
            graphics::blend_pixel(layer_, x, y, c, mul_opa(coverage, o));
        } else if (bg_opa_ != 0) {
            graphics::blend_pixel(layer_, x, y, dsc_->bg_color, mul_opa(coverage, bg_opa_));
        }
    }

    void border_pixel(int32_t x, int32_t y, uint8_t outer) const {
        uint8_t in = inner_valid_ ? rounded_coverage(&inner_, inner_r_, x, y) : 0;
        uint8_t ring = static_cast<uint8_t>(outer > in ? outer - in : 0);
        graphics::blend_pixel(layer_, x, y, dsc_->border_color, mul_opa(ring, border_opa_));
    }

    // A fully covered run: coverage 255 leaves the opacities as they are.
    void background_run(int32_t y, int32_t x1, int32_t x2) const {
        if (!grad_) {
            blend_span(layer_, y, x1, x2, dsc_->bg_color, bg_opa_);
            return;
        }
        for (int32_t x = x1; x <= x2; x++) {
            background_pixel(x, y, LV_OPA_COVER);
        }
    }

    // The border over a fully covered run: whole beside the inner rectangle, none where that
    // covers fully, per pixel along the inner rectangle's corners.
    void border_run(int32_t y, int32_t x1, int32_t x2) const {
        if (!inner_valid_ || y < inner_.y1 || y > inner_.y2) {
            blend_span(layer_, y, x1, x2, dsc_->border_color, border_opa_);
            return;
        }
        blend_span(layer_, y, x1, std::min(inner_.x1 - 1, x2), dsc_->border_color, border_opa_);
        Span hole = full_span(&inner_, inner_r_, y);
        int32_t m1 = std::max(inner_.x1, x1);
        int32_t m2 = std::min(inner_.x2, x2);
        border_pixels(y, m1, std::min(m2, hole.x1 - 1));
        border_pixels(y, std::max(m1, hole.x2 + 1), m2);
        blend_span(layer_, y, std::max(inner_.x2 + 1, x1), x2, dsc_->border_color, border_opa_);
    }

    void border_pixels(int32_t y, int32_t x1, int32_t x2) const {
        for (int32_t x = x1; x <= x2; x++) {
            border_pixel(x, y, LV_OPA_COVER);
        }
    }

    void gradient(int32_t x, int32_t y, lv_color_t* c, lv_opa_t* o) const {
        bool hor = dsc_->bg_grad.dir == LV_GRAD_DIR_HOR;
        int32_t along = hor ? x - coords_.x1 : y - coords_.y1;
        int32_t span = hor ? lv_area_get_width(&coords_) - 1 : lv_area_get_height(&coords_) - 1;
        gradient_at(&dsc_->bg_grad, span > 0 ? along * 255 / span : 0, c, o);
        *o = mul_opa(*o, layer_->opa);
    }

    lv_layer_t* layer_;
    const lv_draw_rect_dsc_t* dsc_;
    lv_area_t coords_;
    lv_area_t inner_{};
    int32_t r_ = 0;
    int32_t inner_r_ = 0;
    bool inner_valid_ = false;
    lv_opa_t bg_opa_ = 0;
    lv_opa_t border_opa_ = 0;
    bool grad_ = false;
    bool border_ = false;
};

void paint(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    lv_area_t clip;
    if (!lv_area_intersect(&clip, &layer->clip_area, coords)) {
        return;
    }
    RectPainter painter(layer, dsc, coords);
    if (!painter.visible()) {
        return;
    }
    for (int32_t y = clip.y1; y <= clip.y2; y++) {
        painter.row(y, clip.x1, clip.x2);
    }
}

} // namespace

extern "C" {

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
    memset(dsc, 0, sizeof *dsc);
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->border_opa = LV_OPA_COVER;
    dsc->outline_opa = LV_OPA_COVER;
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    paint(layer, dsc, coords);
    if (dsc->outline_width <= 0 || dsc->outline_opa == 0) {
        return;
    }
    // The outline is a border of a rectangle grown by pad + width, its corners concentric with
    // the rectangle's: inner radius = radius + pad.
    int32_t w = lv_area_get_width(coords);
    int32_t h = lv_area_get_height(coords);
    int32_t short_side = w < h ? w : h;
    int32_t r = std::min(dsc->radius, short_side / 2);
    int32_t grow = dsc->outline_pad + dsc->outline_width;
    lv_area_t area{coords->x1 - grow, coords->y1 - grow, coords->x2 + grow, coords->y2 + grow};
    lv_draw_rect_dsc_t ring;
    lv_draw_rect_dsc_init(&ring);
    ring.bg_opa = LV_OPA_TRANSP;
    ring.border_color = dsc->outline_color;
    ring.border_opa = dsc->outline_opa;
    ring.border_width = dsc->outline_width;
    ring.radius = std::max<int32_t>(r + dsc->outline_pad, 0) + dsc->outline_width;
    paint(layer, &ring, &area);
}

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc) {
    memset(dsc, 0, sizeof *dsc);
    dsc->font = lv_font_get_default();
    dsc->opa = LV_OPA_COVER;
}

} // extern "C"
