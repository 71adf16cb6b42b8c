// The parts of the kernel's port that are the same on the device and on the simulated board:
// both reach the core's masks, the system control block and SysTick through the register layer
// (barriers are no-ops on the board).
#include "port_common.h"

#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "stm32u5/nvic.h"
#include "stm32u5/reg.h"
#include "stm32u5/scb.h"
#include "task.h"

namespace core = stm32u5::core;
namespace scb = stm32u5::scb;
namespace systick = stm32u5::systick;

namespace port {

UBaseType_t g_critical_nesting = 0xaaaaaaaa;

void pend_pendsv() {
    stm32u5::SCB().ICSR = scb::icsr::PENDSVSET;
    core::dsb();
    core::isb();
}

void start_tick() {
    systick::Registers& tick = stm32u5::SysTick();
    tick.CTRL = 0;
    tick.LOAD = configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1u;
    tick.VAL = 0;
    tick.CTRL = systick::ctrl::CLKSOURCE | systick::ctrl::TICKINT | systick::ctrl::ENABLE;
}

void set_kernel_exception_priorities() {
    // SHPR3 holds the priority bytes of exceptions 12..15; PendSV's and SysTick's change in
    // one word.
    namespace exception = stm32u5::exception;
    stm32u5::Reg32& shpr3 = stm32u5::SCB().SHPR[2];
    const auto byte_of = [](uint32_t number, uint32_t value) { return value << (number % 4 * 8); };
    const uint32_t lowest = configKERNEL_INTERRUPT_PRIORITY;
    const uint32_t others =
        shpr3 & ~(byte_of(exception::PendSV, 0xFF) | byte_of(exception::SysTick, 0xFF));
    shpr3 = others | byte_of(exception::PendSV, lowest) | byte_of(exception::SysTick, lowest);
}

} // namespace port

using port::g_critical_nesting;
using port::pend_pendsv;

extern "C" void xPortSysTickHandler(void) {
    const UBaseType_t mask = ulPortRaiseBASEPRI();
    if (xTaskIncrementTick() != pdFALSE) {
        pend_pendsv();
    }
    vPortSetBASEPRI(mask);
}

// --- Masks, critical sections, yield ------------------------------------------------------------

UBaseType_t ulPortRaiseBASEPRI(void) {
    const uint32_t before = core::get_basepri();
    // Never lowers a stricter mask that is already in place.
    if (before == 0 || before > configMAX_SYSCALL_INTERRUPT_PRIORITY) {
        core::set_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
        core::isb();
    }
    return before;
}

void vPortSetBASEPRI(UBaseType_t ulNewMask) {
    core::set_basepri(uint32_t(ulNewMask));
    core::isb();
}

void vPortEnterCritical(void) {
    portDISABLE_INTERRUPTS();
    ++g_critical_nesting;
    // Interrupts use the ...FROM_ISR form, which nests through its return value.
    if (g_critical_nesting == 1) {
        configASSERT(!core::in_exception());
    }
}

void vPortExitCritical(void) {
    configASSERT(g_critical_nesting != 0);
    if (--g_critical_nesting == 0) {
        portENABLE_INTERRUPTS();
    }
}

void vPortYield(void) {
    pend_pendsv();
}

BaseType_t xPortIsInsideInterrupt(void) {
    return core::in_exception() ? pdTRUE : pdFALSE;
}

void vPortValidateInterruptPriority(void) {
    const uint32_t exception = core::get_ipsr();
    if (exception >= stm32u5::irq::ExceptionOffset) {
        const uint32_t priority =
            stm32u5::nvic::get_priority(exception - stm32u5::irq::ExceptionOffset);
        configASSERT(priority >= configMAX_SYSCALL_INTERRUPT_PRIORITY);
    }
}
