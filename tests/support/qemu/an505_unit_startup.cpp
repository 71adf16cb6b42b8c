// Start-up for unit-test programs on QEMU's mps2-an505 (Cortex-M33, Secure state): a vector
// table whose every exception reports itself and fails the run, the C runtime's start, and
// the program's main (GoogleTest's), whose status ends the emulation.
#include <stdio.h>

#include <array>

#include "semihosting.h"
#include "stm32u5/board_api.h"
#include "stm32u5/c_runtime.h"
#include "stm32u5/core.h"
#include "stm32u5/irq.h"

extern "C" {
void Reset_Handler(void);
int main(int argc, char** argv);
extern char __stack_top[];
}

namespace {

constexpr uint32_t kVectorCount = stm32u5::exception::VectorCount;

void unexpected_exception() {
    char line[64];
    const int length = snprintf(line, sizeof line, "unexpected exception %u\n",
                                unsigned(stm32u5::core::get_ipsr()));
    qemu::write_text(line, size_t(length));
    qemu::exit_with(1);
}

struct VectorTable {
    const void* initial_stack;
    std::array<MorvikVector, kVectorCount - 1> handlers; // exception 1 onwards
};

constexpr VectorTable make_vectors() {
    VectorTable table{__stack_top, {}};
    for (auto& entry : table.handlers) {
        entry = unexpected_exception;
    }
    table.handlers[stm32u5::exception::Reset - 1] = Reset_Handler;
    return table;
}

} // namespace

__attribute__((section(".vectors"), used)) constexpr VectorTable g_vectors = make_vectors();

extern "C" void Reset_Handler(void) {
    stm32u5::start_c_runtime();
    char name[] = "unit-test";
    char* argv[] = {name, nullptr};
    qemu::exit_with(main(1, argv));
}
