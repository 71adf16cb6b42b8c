// The SAI master-clock divider for 44.1 kHz frames of 256 kernel clocks: x = f / (256 x 44100),
// the divider is x rounded down, or up when x's first decimal is 9; the achieved rate is
// f / (256 x divider).
#pragma once

#include <stdint.h>

namespace mavo::hal {

struct SaiClock {
    uint32_t divider;
    uint32_t rate_hz;
};

inline constexpr uint32_t kSaiSampleRate = 44100;
inline constexpr uint32_t kSaiClocksPerFrame = 256;

constexpr SaiClock sai_clock(uint32_t kernel_hz) {
    const uint64_t per_divider = uint64_t(kSaiClocksPerFrame) * kSaiSampleRate;
    const uint64_t tenths = uint64_t(kernel_hz) * 10 / per_divider;
    uint32_t divider = uint32_t(tenths / 10) + (tenths % 10 == 9 ? 1 : 0);
    const uint32_t rate =
        divider ? uint32_t(kernel_hz / (uint64_t(kSaiClocksPerFrame) * divider)) : 0;
    return {divider, rate};
}

static_assert(sai_clock(160'000'000).divider == 14 && sai_clock(160'000'000).rate_hz == 44642);
static_assert(sai_clock(45'100'000).divider == 4 && sai_clock(45'100'000).rate_hz == 44042);

} // namespace mavo::hal
