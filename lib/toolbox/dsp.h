// Small signal and image filters: a first-order low-pass and 2-D kernels in fixed point.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t* first_pixel;
    uint32_t width;
    uint32_t stride; // pixels per row in memory
    uint32_t height;
    uint8_t channels; // bytes per pixel
} DspImageBuffer;

// alpha * prev_output + (1 - alpha) * input.
float dsp_low_pass(float input, float prev_output, float alpha);
// Kernels are kernel_sz x kernel_sz weights, row by row.
bool dsp_2d_kernel_is_normalized(uint8_t kernel_sz, const float* kernel);
// A kernel that moves the image by a fraction of a pixel (bilinear weights).
void dsp_2d_kernel_subpixel_translate(uint8_t kernel_sz, float* kernel, float x, float y);
// dst(x, y) = kernel applied around src(x + offs_x, y + offs_y), per byte of 4-byte pixels,
// with weights of 8 fractional bits; destination pixels mapped outside the source are 0. The
// source must hold kernel_sz / 2 pixels beyond the mapped area on every side.
void dsp_2d_kernel_apply(uint8_t kernel_sz, const float* kernel, const DspImageBuffer* src,
                         DspImageBuffer* dst, int32_t offs_x, int32_t offs_y);

#ifdef __cplusplus
}
#endif
