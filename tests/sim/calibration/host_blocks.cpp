// The host side of the calibration: runs every kernel once, built as the image is built (with
// the basic-block callbacks), and prints the blocks it counted and its checksum.
#include <cstdint>
#include <cstdio>

#include "kernels.h"

namespace {
uint64_t g_blocks = 0;
} // namespace

extern "C" void __sanitizer_cov_trace_pc(void) {
    ++g_blocks;
}

int main() {
    calibration_prepare();
    for (unsigned i = 0; i < calibration_kernel_count; ++i) {
        const uint64_t before = g_blocks;
        const uint32_t checksum = calibration_kernels[i].run();
        printf("%s %llu %08x\n", calibration_kernels[i].name,
               static_cast<unsigned long long>(g_blocks - before), unsigned(checksum));
    }
    return 0;
}
