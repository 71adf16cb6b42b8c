// Reset-time processor set-up, before any other code runs.
#include "hal/cpu.h"
#include "stm32u5/rcc.h"
#include "stm32u5/scb.h"

using namespace stm32u5;

extern "C" {

uint32_t SystemCoreClock = 4000000;

void SystemInit(void);
}

namespace {

constexpr uint32_t kImageVectorBase = address::Sram; // where the image keeps its vectors

// Back to the multi-speed oscillator alone, whatever ran before the reset entry.
void reset_clock_configuration() {
    RCC().CR |= rcc::cr::MSISON;
    RCC().CFGR1 = 0;
    RCC().CFGR2 = 0;
    RCC().CFGR3 = 0;
    RCC().CR &=
        ~(rcc::cr::HSEON | rcc::cr::CSSON | rcc::cr::PLL1ON | rcc::cr::PLL2ON | rcc::cr::PLL3ON);
    RCC().CR &= ~rcc::cr::HSEBYP;
    RCC().PLL1CFGR = 0;
    RCC().CIER = 0;
}

} // namespace

void SystemInit(void) {
    SCB().CPACR |= scb::cpacr::Cp10Cp11Full;
    reset_clock_configuration();
    SCB().VTOR = kImageVectorBase;
}
