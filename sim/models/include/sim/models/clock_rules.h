// The reference manual's rules that tie the system clock to the core voltage range, the flash
// wait states and the EPOD booster. The board checks them whenever one of these changes; a
// broken rule is noted on the block whose setting falls short.
#pragma once

#include <cstdint>

namespace sim {

class Rcc;
class Pwr;
class FlashController;

// Highest system clock of each voltage range (index 1..4), and per flash wait state.
inline constexpr uint32_t kRangeLimitHz[5] = {0, 160'000'000, 110'000'000, 55'000'000, 25'000'000};
inline constexpr uint32_t kWaitStateLimitHz[5][5] = {
    {},
    {32'000'000, 64'000'000, 96'000'000, 128'000'000, 160'000'000},
    {30'000'000, 60'000'000, 90'000'000, 110'000'000, 110'000'000},
    {24'000'000, 48'000'000, 55'000'000, 55'000'000, 55'000'000},
    {12'000'000, 25'000'000, 25'000'000, 25'000'000, 25'000'000},
};
// Above this system clock the EPOD booster must be on and ready.
inline constexpr uint32_t kBoosterAboveHz = 55'000'000;

void check_clock_rules(Rcc& rcc, Pwr& pwr, FlashController& flash);

} // namespace sim
