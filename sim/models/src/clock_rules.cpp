/*
 * Compares the running clocks with what the voltage range, the booster and the flash wait states
 * allow. It changes nothing and returns nothing: each broken limit is noted on the block whose
 * register sets it. The checks are independent, so one call can note up to three.
 */
#include "sim/models/clock_rules.h"

#include <cstddef>
#include <string>

#include "sim/models/flash.h"
#include "sim/models/pwr.h"
#include "sim/models/rcc.h"
#include "stm32u5/flash.h"
#include "stm32u5/pwr.h"

namespace sim {

namespace {
std::string mhz(uint32_t hz) {
    // Rounds nothing: 55'000'000 gives "55 MHz", while 55'000'001 gives "55000001 Hz".
    return hz % 1'000'000 == 0 ? std::to_string(hz / 1'000'000) + " MHz"
                               : std::to_string(hz) + " Hz";
}
} // namespace

void check_clock_rules(Rcc& rcc, Pwr& pwr, FlashController& flash) {
    const uint32_t sysclk = rcc.sysclk_hz();
    const uint32_t hclk = rcc.hclk_hz();
    const int range = pwr.voltage_range();
    if (sysclk > kRangeLimitHz[range]) {
        pwr.note_violation("system clock " + mhz(sysclk) + " above the " +
                           mhz(kRangeLimitHz[range]) + " of voltage range " +
                           std::to_string(range) + " (PWR VOSR.VOS)");
    }
    const uint32_t vosr = pwr.value(offsetof(stm32u5::pwr::Registers, VOSR));
    if (sysclk > kBoosterAboveHz && !(vosr & stm32u5::pwr::vosr::BOOSTRDY)) {
        pwr.note_violation("system clock " + mhz(sysclk) +
                           " above 55 MHz without the EPOD booster on and ready "
                           "(PWR VOSR.BOOSTEN, BOOSTRDY)");
    }
    const uint32_t latency =
        stm32u5::flash::acr::LATENCY.in(flash.value(offsetof(stm32u5::flash::Registers, ACR)));
    // Judged on hclk, not sysclk: with a system clock of 160 MHz halved for the core, 80 MHz
    // counts here. Latencies from 5 up lie outside the table and are not checked.
    if (latency < 5 && hclk > kWaitStateLimitHz[range][latency]) {
        flash.note_violation("core clock " + mhz(hclk) + " above the " +
                             mhz(kWaitStateLimitHz[range][latency]) + " of " +
                             std::to_string(latency) + " flash wait states in voltage range " +
                             std::to_string(range) + " (FLASH ACR.LATENCY)");
    }
}

} // namespace sim
