// Crashes of every kind, chosen by the byte at backup SRAM offset 0x100. The service that runs
// them is named "Gui"; a second boot (marker byte at 0x101 set) reports the fault word that
// the crash left in the non-volatile record.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "FreeRTOS.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "hal/interrupt.h"
#include "hal/nvm.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/nvic.h"
#include "task.h"

namespace {

volatile uint8_t* scenario_bytes() {
    return reinterpret_cast<volatile uint8_t*>(uintptr_t(NVM_ADDRESS + 0x100));
}

// Arguments in the argument registers right at the crash: the report shows them as r0-r3.
__attribute__((noinline)) void crash_with_arguments(uint32_t a, uint32_t b, uint32_t c,
                                                    uint32_t d) {
    asm volatile("" ::"D"(a), "S"(b), "d"(c), "c"(d));
    mavo_crash("with arguments");
}

void crash_from_usart1(void*) {
    mavo_crash("in interrupt");
}

void crash_in_interrupt() {
    // USART1's line, with a routine that crashes.
    mavo_hal_interrupt_set_isr(MavoHalInterruptIdUsart1, crash_from_usart1, nullptr);
    stm32u5::NVIC().ISPR[61 / 32] = 1u << (61 % 32);
}

// A log handler whose own check fails, in the middle of the entry it is printing.
void crash_on_marker(const uint8_t* data, size_t size, void*) {
    static constexpr char kMarker[] = "please crash";
    mavo_check(memmem(data, size, kMarker, sizeof kMarker - 1) == nullptr);
}

void crash_in_log_handler() {
    mavo_log_add_handler({crash_on_marker, nullptr});
    mavo_log_print_format(MavoLogLevelInfo, "Test", "please crash");
}

// A message too long for the heap: the allocator crashes while the entry holds the log.
void crash_formatting_a_message() {
    mavo_log_print_format(MavoLogLevelInfo, "Test", "%*s", 3000000, "x");
}

void run(uint8_t scenario) {
    switch (scenario) {
    case 1:
        mavo_crash("boom");
        break;
    case 2:
        mavo_assert(1 + 1 == 3);
        break;
    case 3:
        mavo_crash();
        break;
    case 4:
        mavo_check(scenario == 0);
        break;
    case 5:
        crash_with_arguments(0x11111111, 0x22222222, 0x33333333, 0x44444444);
        break;
    case 6:
        crash_in_interrupt();
        break;
    case 7:
        abort();
        break;
    case 8:
        crash_in_log_handler();
        break;
    case 9:
        crash_formatting_a_message();
        break;
    default:
        break;
    }
    mavo_log_print_format(MavoLogLevelInfo, "Test", "scenario %u did not crash",
                          unsigned(scenario));
}

int32_t gui(void*) {
    volatile uint8_t* bytes = scenario_bytes();
    if (bytes[1]) {
        // The boot after the crash.
        const NvmData* nvm = reinterpret_cast<const NvmData*>(uintptr_t(NVM_ADDRESS));
        const char* text = reinterpret_cast<const char*>(uintptr_t(nvm->fault_data));
        mavo_log_print_format(MavoLogLevelInfo, "Test", "fault word names: %s",
                              nvm->fault_data ? text : "(nothing)");
    } else {
        bytes[1] = 1;
        run(bytes[0]);
    }
    for (;;) {
        mavo_delay_ms(100000);
    }
}

} // namespace

extern "C" {

extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {gui, "Gui", "gui", 2048, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
