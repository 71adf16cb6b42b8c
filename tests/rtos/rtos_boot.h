// Boots one scenario of a kernel test image on the simulated board, or, with
// MORVIK_QEMU_IMAGE_DIR set, the image's device build from that folder on QEMU's mps2-an505,
// a Cortex-M33 with the kernel's ARMv8-M port.
#pragma once

#include <string>

#include "boot_harness.h"

namespace rtos_testing {

// True when the scenarios run on QEMU.
bool on_qemu();

// On QEMU every instruction takes 2^kQemuIcountShift ns of virtual time, and SysTick counts
// the machine's 20 MHz core clock: 50 ns a cycle.
constexpr int kQemuIcountShift = 5;
constexpr double kQemuInstructionsPerCycle = 50.0 / (1 << kQemuIcountShift);

morvik::testing::BootRun boot_scenario(const std::string& image, const std::string& scenario,
                                       double time_limit_s = 10);

// A scenario and the "order: " line it must report.
struct OrderCase {
    const char* scenario;
    const char* order;
};

// Boots `scenario` of `image`: it reports `order` and ends the boot with a reset.
void expect_order(const std::string& image, const OrderCase& expected);

} // namespace rtos_testing
