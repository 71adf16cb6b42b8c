#include "hal/power.h"

#include "stm32u5/scb.h"

using namespace stm32u5;

extern "C" void mavo_hal_power_reset(void) {
    const uint32_t grouping = SCB().AIRCR & scb::aircr::PRIGROUP;
    SCB().AIRCR = scb::aircr::VECTKEY.of(scb::aircr::Key) | grouping | scb::aircr::SYSRESETREQ;
    for (;;) {
    }
}
