#include "hal/clock.h"

#include "core/check.h"
#include "core/log.h"
#include "hal/bus.h"
#include "hal/cpu.h"
#include "stm32u5/core.h"
#include "stm32u5/flash.h"
#include "stm32u5/nvic.h"
#include "stm32u5/pwr.h"
#include "stm32u5/rcc.h"

using namespace stm32u5;

namespace {

constexpr const char* kTag = "MavoHalClock";

constexpr uint32_t kResetClockHz = 4'000'000;
constexpr uint32_t kCoreClockHz = 160'000'000;
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kFlashLatency = 4; // wait states for 160 MHz in voltage range 1
constexpr uint32_t kSettlingCycles = 100;

// PLL1: HSE / 1 * 10 = 160 MHz at the VCO, P and R divide by 1.
constexpr uint32_t kPll1Cfgr = rcc::pll1cfgr::PLL1SRC.of(rcc::pll1cfgr::SrcHse) |
                               rcc::pll1cfgr::PLL1RGE.of(rcc::pll1cfgr::Range8To16MHz) |
                               rcc::pll1cfgr::PLL1M.of(1 - 1) | rcc::pll1cfgr::PLL1PEN |
                               rcc::pll1cfgr::PLL1REN;
constexpr uint32_t kPll1CfgrChecked = rcc::pll1cfgr::PLL1SRC | rcc::pll1cfgr::PLL1RGE |
                                      rcc::pll1cfgr::PLL1M | rcc::pll1cfgr::PLL1PEN |
                                      rcc::pll1cfgr::PLL1REN;
constexpr uint32_t kPll1DivrFields =
    rcc::pll1divr::PLL1N | rcc::pll1divr::PLL1P | rcc::pll1divr::PLL1R;
constexpr uint32_t kPll1Divr = rcc::pll1divr::PLL1N.of(10 - 1) | rcc::pll1divr::PLL1P.of(1 - 1) |
                               rcc::pll1divr::PLL1R.of(1 - 1);

void wait_set(const Reg32& reg, uint32_t bits) {
    while (!reg.is_set(bits)) {
    }
}

void start_system_tick(uint32_t core_hz, uint32_t control) {
    SysTick().CTRL = 0;
    SysTick().LOAD = core_hz / kTickHz - 1;
    SysTick().VAL = 0;
    SysTick().CTRL = control;
}

// The kernel clock from PLL1 P is what the tree set-up made it, and nothing else.
void check_pll1_p() {
    mavo_check((RCC().PLL1CFGR & kPll1CfgrChecked) == (kPll1Cfgr & kPll1CfgrChecked));
    mavo_check((RCC().PLL1DIVR & kPll1DivrFields) == kPll1Divr);
    mavo_check(RCC().CR.is_set(rcc::cr::PLL1ON | rcc::cr::PLL1RDY));
}

} // namespace

extern "C" {

void mavo_hal_clock_init_early(void) {
    SystemCoreClock = kResetClockHz;
    start_system_tick(kResetClockHz, systick::ctrl::CLKSOURCE | systick::ctrl::ENABLE);
}

void mavo_hal_clock_deinit_early(void) {
    SysTick().CTRL = 0;
}

void mavo_hal_clock_init(void) {
    SysTick().CTRL &= ~systick::ctrl::TICKINT;
    mavo_hal_bus_enable(MavoHalBusSYSCFG);
    PWR().SVMCR |= pwr::svmcr::IO2SV;

    FLASH().ACR.set_field(flash::acr::LATENCY, kFlashLatency);
    while (flash::acr::LATENCY.in(FLASH().ACR) != kFlashLatency) {
    }
    PWR().VOSR.set_field(pwr::vosr::VOS, pwr::vosr::Range1);
    wait_set(PWR().VOSR, pwr::vosr::VOSRDY);

    RCC().CR |= rcc::cr::HSEON;
    wait_set(RCC().CR, rcc::cr::HSERDY);
    RCC().BDCR.set_field(rcc::bdcr::LSEDRV, 0);
    RCC().BDCR |= rcc::bdcr::LSESYSEN;
    RCC().BDCR |= rcc::bdcr::LSEON;
    wait_set(RCC().BDCR, rcc::bdcr::LSERDY);

    RCC().PLL1CFGR = kPll1Cfgr;
    RCC().PLL1DIVR.modify(kPll1DivrFields, kPll1Divr);
    RCC().CR |= rcc::cr::PLL1ON;
    wait_set(RCC().CR, rcc::cr::PLL1RDY);

    RCC().CFGR1.set_field(rcc::cfgr1::SW, rcc::cfgr1::SwPll1);
    while (rcc::cfgr1::SWS.in(RCC().CFGR1) != rcc::cfgr1::SwPll1) {
    }
    core::spend_cycles(kSettlingCycles);
    RCC().CFGR2.modify(rcc::cfgr2::HPRE | rcc::cfgr2::PPRE1 | rcc::cfgr2::PPRE2, 0);
    RCC().CFGR3.modify(rcc::cfgr3::PPRE3, 0);
    // The SD/MMC kernel clock is PLL1 P, as the clock queries report it.
    RCC().CCIPR2 |= rcc::ccipr2::SDMMCSEL;

    SystemCoreClock = kCoreClockHz;
    start_system_tick(kCoreClockHz,
                      systick::ctrl::CLKSOURCE | systick::ctrl::TICKINT | systick::ctrl::ENABLE);

    RCC().CR |= rcc::cr::HSION;
    wait_set(RCC().CR, rcc::cr::HSIRDY);
    RCC().ICSCR1.modify(rcc::icscr1::MSIKRANGE,
                        rcc::icscr1::MSIRGSEL |
                            rcc::icscr1::MSIKRANGE.of(rcc::icscr1::MsiRangeLowest));
    RCC().CR |= rcc::cr::MSIKON;
    wait_set(RCC().CR, rcc::cr::MSIKRDY);

    mavo_log_print_format(MavoLogLevelInfo, kTag, "Init OK");
}

uint32_t mavo_hal_clock_get_freq(MavoHalClockHW hw) {
    switch (hw) {
    case MavoHalClockHwSdMmc12:
        mavo_check(RCC().CCIPR2 & rcc::ccipr2::SDMMCSEL);
        check_pll1_p();
        return kCoreClockHz;
    case MavoHalClockHwSAI1:
        mavo_check(rcc::ccipr2::SAI1SEL.in(RCC().CCIPR2) == rcc::ccipr2::Sai1Pll1P);
        check_pll1_p();
        return kCoreClockHz;
    }
    mavo_crash("Unknown hardware");
}
}
