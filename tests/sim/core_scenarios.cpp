// Scenarios that exercise the simulated core from inside an image. The scenario to run is
// chosen by the first byte of backup SRAM, which the host-side test writes into the board
// folder before the boot.
#include <pthread.h>
#include <stdint.h>

#include "stm32u5/core.h"
#include "stm32u5/reg.h"
#include "test_image.h"

namespace {

using stm32u5::bus_read;
using stm32u5::bus_write;
namespace core = stm32u5::core;

constexpr uint32_t kNvicIser0 = 0xE000E100;
constexpr uint32_t kNvicIspr0 = 0xE000E200;
constexpr uint32_t kNvicIpr = 0xE000E400;
constexpr uint32_t kSysTickCtrl = 0xE000E010;
constexpr uint32_t kSysTickLoad = 0xE000E014;
constexpr uint32_t kScbShcsr = 0xE000ED24;
constexpr uint32_t kScbCfsr = 0xE000ED28;
constexpr uint32_t kScbMmfar = 0xE000ED34;
constexpr uint32_t kDemcr = 0xE000EDFC;
constexpr uint32_t kDwtCtrl = 0xE0001000;
constexpr uint32_t kDwtCyccnt = 0xE0001004;
constexpr uint32_t kItm = 0xE0000000;

volatile uint32_t g_ticks;
char g_order[16];
volatile int g_order_length;

void mark(char c) {
    g_order[g_order_length] = c;
    g_order_length = g_order_length + 1;
}

// A store to a fixed low address, hidden from the compiler's bounds analysis.
void store_at(uintptr_t address) {
    asm("" : "+r"(address));
    *reinterpret_cast<volatile uint32_t*>(address) = 1;
}

void irq0_handler() {
    mark('0');
    // Pend the more urgent line 1 from inside: it must preempt at once.
    bus_write(kNvicIspr0, 1u << 1, 4);
    mark('b');
}
void irq1_handler() {
    mark('1');
}

// IRQ 0 at priority 0x80 pends IRQ 1 at 0x40: 1 runs nested inside 0.
void nesting() {
    test_set_handler(16, irq0_handler);
    test_set_handler(17, irq1_handler);
    bus_write(kNvicIpr + 0, 0x80, 1);
    bus_write(kNvicIpr + 1, 0x40, 1);
    bus_write(kNvicIser0, 0x3, 4);
    bus_write(kNvicIspr0, 1u << 0, 4);
    mark('t');
    g_order[g_order_length] = 0;
    test_report("order: %s\n", g_order);
}

// BASEPRI 0x50 holds back priority 0x80 until lowered; PRIMASK holds back everything.
void masking() {
    test_set_handler(16, irq1_handler);
    bus_write(kNvicIpr + 0, 0x80, 1);
    bus_write(kNvicIser0, 0x1, 4);
    core::set_basepri(0x50);
    bus_write(kNvicIspr0, 1u << 0, 4);
    mark('a');
    core::set_basepri(0);
    mark('b');
    core::disable_irq();
    bus_write(kNvicIspr0, 1u << 0, 4);
    mark('c');
    core::enable_irq();
    mark('d');
    g_order[g_order_length] = 0;
    test_report("order: %s\n", g_order);
}

void tick() {
    g_ticks = g_ticks + 1;
}

// SysTick at 1 kHz on the 4 MHz reset clock; WFI sleeps from tick to tick; the cycle counter
// tells the time that passed.
void systick() {
    test_set_handler(15, tick);
    bus_write(kDemcr, 1u << 24, 4);
    bus_write(kDwtCyccnt, 0, 4);
    bus_write(kDwtCtrl, 1, 4);
    bus_write(kSysTickLoad, 3999, 4);
    bus_write(kSysTickCtrl, 7, 4);
    while (g_ticks < 10) {
        core::wfi();
    }
    const uint32_t cycles = bus_read(kDwtCyccnt, 4);
    test_report("ticks: %u cycles: %u\n", unsigned(g_ticks), unsigned(cycles));
}

// One long stretch of plain code sees every SysTick that falls due inside it.
void long_computation() {
    test_set_handler(15, tick);
    bus_write(kSysTickLoad, 999, 4);
    bus_write(kSysTickCtrl, 7, 4);
    core::spend_cycles(10500);
    test_report("ticks in 10500 cycles: %u\n", unsigned(g_ticks));
}

void memory_fault() {
    const uint32_t cfsr = bus_read(kScbCfsr, 4);
    const uint32_t mmfar = bus_read(kScbMmfar, 4);
    test_report("memfault cfsr: %08x mmfar: %08x\n", unsigned(cfsr), unsigned(mmfar));
    test_finish();
}

// A store to address 0x10 reaches the memory-management handler with its status.
void null_store() {
    test_set_handler(4, memory_fault);
    bus_write(kScbShcsr, 1u << 16, 4);
    store_at(0x10);
    test_report("store returned\n");
}

// Without the fault enabled it escalates to HardFault.
void hard_fault_handler() {
    test_report("hardfault hfsr: %08x\n", unsigned(bus_read(0xE000ED2C, 4)));
    test_finish();
}
void escalation() {
    test_set_handler(3, hard_fault_handler);
    store_at(0x10);
}

void itm_text() {
    for (const char* c = "hello\r\n"; *c; ++c) {
        bus_write(kItm, uint8_t(*c), 1);
    }
}

// Accesses the debug MCU block at an offset it does not have, and writes its read-only
// identity code; each twice. The board reports each case once and counts both.
constexpr uint32_t kDbgmcuIdcode = 0xE0044000;
constexpr uint32_t kDbgmcuUndeclared = 0xE0044020;

void driver_faults() {
    for (int i = 0; i < 2; ++i) {
        bus_write(kDbgmcuUndeclared, 1, 4);
        (void)bus_read(kDbgmcuUndeclared, 4);
        bus_write(kDbgmcuIdcode, 0, 4);
    }
    test_report("idcode: %08x\n", unsigned(bus_read(kDbgmcuIdcode, 4)));
}

// A write from a second host thread (as a kernel task's would be) to the block the host-side
// test attaches at this address, whose model fails on every write.
constexpr uint32_t kFailingModel = 0x50000000;

void* write_failing_model(void*) {
    bus_write(kFailingModel, 1, 4);
    return nullptr;
}

void model_error_on_another_thread() {
    pthread_t thread;
    pthread_create(&thread, nullptr, write_failing_model, nullptr);
    pthread_join(thread, nullptr);
    test_report("the failing write returned\n");
}

} // namespace

int main() {
    const uint8_t scenario = *reinterpret_cast<volatile uint8_t*>(uintptr_t(0x40036400));
    switch (scenario) {
    case 1:
        nesting();
        break;
    case 2:
        masking();
        break;
    case 3:
        systick();
        break;
    case 4:
        null_store();
        break;
    case 5:
        escalation();
        break;
    case 6:
        itm_text();
        break;
    case 7: // halt: wait with interrupts masked, for ever
        core::disable_irq();
        for (;;) {
            core::wfi();
        }
    case 8: // asleep: nothing is scheduled that could wake the core
        for (;;) {
            core::wfi();
        }
    case 9: // a breakpoint with the debugger attached stops the boot
        core::bkpt(7);
        break;
    case 10: // spins on the cycle counter until the time limit ends the boot
        for (;;) {
            (void)bus_read(kDwtCyccnt, 4);
        }
    case 11:
        long_computation();
        break;
    case 12:
        driver_faults();
        break;
    case 13:
        model_error_on_another_thread();
        break;
    default:
        test_report("no scenario %u\n", unsigned(scenario));
        break;
    }
    test_finish();
}
