/*
 * Filters that work on the caller's memory and keep no state between calls. Kernels are built and
 * checked as floats; applying one converts its weights to integers once, then sums every output
 * byte from the source pixels around its mapped centre.
 */
#include "toolbox/dsp.h"

#include <math.h>
#include <string.h>

#include "core/check.h"
#include "core/heap.h"

extern "C" {

// Alpha is the share of the old output that is kept: 0.75 with 100 before and 200 now gives 125.
float dsp_low_pass(float input, float prev_output, float alpha) {
    return alpha * prev_output + (1.0f - alpha) * input;
}

bool dsp_2d_kernel_is_normalized(uint8_t kernel_sz, const float* kernel) {
    mavo_check(kernel != nullptr);
    float sum = 0;
    for (unsigned i = 0; i < unsigned(kernel_sz) * kernel_sz; ++i) {
        sum += kernel[i];
    }
    return fabsf(sum - 1.0f) < 0.001f;
}

void dsp_2d_kernel_subpixel_translate(uint8_t kernel_sz, float* kernel, float x, float y) {
    mavo_check(kernel != nullptr);
    mavo_check(kernel_sz % 2 == 1 && kernel_sz >= 3);
    mavo_check(fabsf(x) < float(kernel_sz - 1) + 0.001f &&
               fabsf(y) < float(kernel_sz - 1) + 0.001f);
    int h = kernel_sz / 2;
    float fx = fabsf(x);
    float fy = fabsf(y);
    int dx = fx > 0.001f ? -int(floorf(x)) : 1;
    int dy = fy > 0.001f ? -int(floorf(y)) : 1;
    auto k = [&](int row, int col) -> float& { return kernel[row * kernel_sz + col]; };
    memset(kernel, 0, sizeof(float) * kernel_sz * kernel_sz);
    k(h, h) = 1;
    k(h, h + dx) = fx;
    k(h, h) *= 1 - fx;
    // The neighbouring row is derived before the centre row is scaled by 1 - fy, because it needs
    // the unscaled weights; x = y = -0.5 ends with four weights of 0.25.
    k(h + dy, h) = fy * k(h, h);
    k(h + dy, h + dx) = fy * k(h, h + dx);
    k(h, h) *= 1 - fy;
    k(h, h + dx) *= 1 - fy;
}

void dsp_2d_kernel_apply(uint8_t kernel_sz, const float* kernel, const DspImageBuffer* src,
                         DspImageBuffer* dst, int32_t offs_x, int32_t offs_y) {
    mavo_check(kernel != nullptr && src != nullptr && dst != nullptr);
    mavo_check(kernel_sz % 2 == 1);
    mavo_check(dst->width <= src->width && dst->height <= src->height);
    mavo_check(src->channels == 4 && dst->channels == 4);
    unsigned cells = unsigned(kernel_sz) * kernel_sz;
    auto* weights = static_cast<int32_t*>(pvPortMalloc(cells * sizeof(int32_t)));
    for (unsigned i = 0; i < cells; ++i) {
        // A 3 x 3 kernel of ninths becomes nine weights of 28, 252 in all, so a flat 255 comes out
        // as 251.
        weights[i] = int32_t(kernel[i] * 256.0f); // truncated
    }
    int h = kernel_sz / 2;
    for (uint32_t y = 0; y < dst->height; ++y) {
        uint8_t* row = dst->first_pixel + size_t(y) * dst->stride * 4;
        // Clearing first gives the skipped pixels their 0; it also means dst must not overlap
        // source rows still to be read.
        memset(row, 0, size_t(dst->width) * 4);
        int64_t sy = int64_t(y) + offs_y;
        for (uint32_t x = 0; x < dst->width; ++x) {
            int64_t sx = int64_t(x) + offs_x;
            if (sx < 0 || sy < 0 || sx >= src->width || sy >= src->height) {
                continue;
            }
            for (int byte = 0; byte < 4; ++byte) {
                int32_t sum = 0;
                for (int ky = 0; ky < kernel_sz; ++ky) {
                    for (int kx = 0; kx < kernel_sz; ++kx) {
                        int64_t at = ((sy + ky - h) * int64_t(src->stride) + (sx + kx - h)) * 4;
                        sum += int32_t(src->first_pixel[at + byte]) * weights[ky * kernel_sz + kx];
                    }
                }
                // Weights that are not negative and total at most 256 keep this within a byte.
                row[x * 4 + byte] = uint8_t(sum / 256);
            }
        }
    }
    vPortFree(weights);
}

} // extern "C"
