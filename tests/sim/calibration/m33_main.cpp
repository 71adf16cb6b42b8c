// The Cortex-M33 side of the calibration, for QEMU's mps2-an505: runs every kernel once and
// prints the checksums through semihosting (m33_start.S has the vectors and the trap).
#include <stddef.h>
#include <stdint.h>

#include "kernels.h"

extern "C" {
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
uint32_t semihost_call(uint32_t operation, const void* argument);
}

namespace {

constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kApplicationExit = 0x20026;

void print(const char* text) {
    semihost_call(kSysWrite0, text);
}

void print_hex(uint32_t value) {
    char text[9];
    for (int i = 7; i >= 0; --i) {
        text[i] = "0123456789abcdef"[value & 15u];
        value >>= 4;
    }
    text[8] = 0;
    print(text);
}

[[noreturn]] void stop() {
    for (;;) {
        semihost_call(kSysExit, reinterpret_cast<const void*>(uintptr_t(kApplicationExit)));
    }
}

} // namespace

extern "C" [[noreturn]] void reset_main(void) {
    for (uint32_t* word = __bss_start__; word < __bss_end__; ++word) {
        *word = 0;
    }
    calibration_prepare();
    for (unsigned i = 0; i < calibration_kernel_count; ++i) {
        const uint32_t checksum = calibration_kernels[i].run();
        print(calibration_kernels[i].name);
        print(" ");
        print_hex(checksum);
        print("\n");
    }
    stop();
}
