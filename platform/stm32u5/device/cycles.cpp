// Spending core cycles in plain code on the device.
#include "stm32u5/core.h"
#include "stm32u5/nvic.h"

namespace {

// Three cycles a turn on the Cortex-M33.
void spin(uint32_t cycles) {
    uint32_t turns = cycles / 3 + 1;
    __asm volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(turns)::"cc");
}

} // namespace

// SysTick counts core cycles down from LOAD to 0 and wraps; the cycles are summed from what it
// counted between two looks. An interrupt that outlasts a whole period makes the wait longer,
// never shorter than asked.
void stm32u5::core::spend_cycles(uint32_t cycles) {
    systick::Registers& tick = SysTick();
    const uint32_t on_core_clock = systick::ctrl::ENABLE | systick::ctrl::CLKSOURCE;
    if ((tick.CTRL & on_core_clock) != on_core_clock) {
        spin(cycles);
        return;
    }
    const uint32_t period = (tick.LOAD & 0xFFFFFFu) + 1;
    uint32_t before = tick.VAL;
    uint32_t spent = 0;
    while (spent < cycles) {
        const uint32_t now = tick.VAL;
        spent += before >= now ? before - now : before + period - now;
        before = now;
    }
}
