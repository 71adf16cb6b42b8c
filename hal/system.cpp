// Reset-time processor set-up, before any other code runs.
#include "hal/cpu.h"
#include "stm32u5/scb.h"

using namespace stm32u5;

extern "C" {

uint32_t SystemCoreClock = 4000000;

void SystemInit(void);
}

namespace {
constexpr uint32_t kImageVectorBase = 0x20000000;
}  // namespace

void SystemInit(void) {
    SCB().CPACR |= scb::cpacr::Cp10Cp11Full;
    SCB().VTOR = kImageVectorBase;
}
