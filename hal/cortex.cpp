#include "hal/cortex.h"

#include "core/check.h"
#include "hal/power.h"
#include "stm32u5/core.h"
#include "stm32u5/dwt.h"
#include "stm32u5/flash.h"
#include "stm32u5/icache.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/nvic.h"
#include "stm32u5/pwr.h"
#include "stm32u5/scb.h"

using namespace stm32u5;

namespace {

constexpr uint32_t kInterruptRegisters = 5; // 141 lines

uint32_t jump_target(MavoHalCortexJumpType type) {
    switch (type) {
    case MavoHalCortexJumpDFU:
        return address::SystemMemory;
    case MavoHalCortexJumpSRAM:
        return address::Sram;
    case MavoHalCortexJumpFlash:
        return address::Flash;
    }
    mavo_crash("Invalid parameter");
}

// Quiet the processor for the next image: no interrupts, no tick, no pending requests, the
// USB-PD dead-battery pull-downs back, the instruction cache clean and off.
void quiesce() {
    core::disable_irq();
    SysTick().CTRL = 0;
    for (uint32_t i = 0; i < kInterruptRegisters; ++i) {
        NVIC().ICER[i] = 0xFFFFFFFF;
        NVIC().ICPR[i] = 0xFFFFFFFF;
    }
    PWR().UCPDR &= ~pwr::ucpdr::UCPD_DBDIS;
    ICACHE().CR |= icache::cr::CACHEINV;
    while (ICACHE().SR & icache::sr::BUSYF) {
    }
    ICACHE().CR &= ~icache::cr::EN;
}

} // namespace

extern "C" {

void mavo_hal_cortex_init_early(void) {
    DCB().DEMCR |= dcb::demcr::TRCENA | dcb::demcr::MON_EN;
    DWT().CYCCNT = 0;
    DWT().CTRL |= dwt::ctrl::CYCCNTENA;
    FLASH().ACR |= flash::acr::PRFTEN;
    ICACHE().CR &= ~icache::cr::WAYSEL;
    ICACHE().CR |= icache::cr::EN;
}

void mavo_hal_cortex_system_reset(void) {
    mavo_hal_power_reset();
}

void mavo_hal_cortex_jump(MavoHalCortexJumpType type) {
    quiesce();
    const uint32_t target = jump_target(type);
    SCB().VTOR = target;
    core::set_basepri(0);
    core::set_control(0);
    core::set_msp(memory_read32(target));
    core::isb();
    core::branch(memory_read32(target + 4));
    mavo_crash("Jump failed");
}
}
