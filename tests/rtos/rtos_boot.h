// Boots one scenario of a kernel test image on the simulated board.
#pragma once

#include <string>

#include "boot_harness.h"

namespace rtos_testing {

morvik::testing::BootRun boot_scenario(const std::string& image, const std::string& scenario,
                                       double time_limit_s = 10);

} // namespace rtos_testing
