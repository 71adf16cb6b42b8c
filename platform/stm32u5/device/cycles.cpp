// Spending core cycles in plain code on the device.
#include "stm32u5/core.h"

namespace {
constexpr uint32_t kSysTickCtrl = 0xE000E010;
constexpr uint32_t kSysTickLoad = 0xE000E014;
constexpr uint32_t kSysTickVal = 0xE000E018;
constexpr uint32_t kEnabledOnCoreClock = (1u << 0) | (1u << 2); // ENABLE, CLKSOURCE

uint32_t read32(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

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
    if ((read32(kSysTickCtrl) & kEnabledOnCoreClock) != kEnabledOnCoreClock) {
        spin(cycles);
        return;
    }
    const uint32_t period = (read32(kSysTickLoad) & 0xFFFFFFu) + 1;
    uint32_t before = read32(kSysTickVal);
    uint32_t spent = 0;
    while (spent < cycles) {
        const uint32_t now = read32(kSysTickVal);
        spent += before >= now ? before - now : before + period - now;
        before = now;
    }
}
