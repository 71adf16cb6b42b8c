#include "rtos_boot.h"

#include <gtest/gtest.h>

#include <vector>

#include "nvm_fixture.h"

namespace rtos_testing {

morvik::testing::BootRun boot_scenario(const std::string& image, const std::string& scenario,
                                       double time_limit_s) {
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = time_limit_s;
    // The image reads the scenario's name from backup SRAM.
    std::vector<uint8_t> name(scenario.begin(), scenario.end());
    name.push_back(0);
    morvik::testing::write_nvm(setup.board_dir, {}, name);
    return morvik::testing::boot(image, setup);
}

void expect_order(const std::string& image, const OrderCase& expected) {
    const auto boot = boot_scenario(image, expected.scenario);
    EXPECT_EQ(boot.line_after("order: "), expected.order) << boot.semihost;
    EXPECT_EQ(boot.end(), sim::BootEnd::Reset) << boot.outcome.last.detail;
}

} // namespace rtos_testing
