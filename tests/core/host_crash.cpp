// Host unit tests link single runtime sources without the board. This stands in for the crash
// routine: it prints the crash message on stderr and ends the process, so that death tests
// can match the message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/check.h"

extern "C" {
const char* volatile __mavo_check_message;
volatile uint32_t __mavo_check_registers[13];

[[noreturn]] void host_crash_report(const char* message) {
    switch (reinterpret_cast<uintptr_t>(message)) {
    case 0:
        message = "Fatal Error";
        break;
    case 1:
        message = "mavo_assert failed";
        break;
    case 2:
        message = "mavo_check failed";
        break;
    default:
        break;
    }
    std::fprintf(stderr, "[CRASH] %s\n", message);
    std::fflush(stderr);
    std::_Exit(134);
}

#if defined(__x86_64__)
// The message arrives in r11 (see MAVO_CRASH_WITH); realign the stack for the C call.
__attribute__((naked, noreturn)) void __mavo_crash_implementation(void) {
    __asm__ volatile("movq %r11, %rdi\n\t"
                     "andq $-16, %rsp\n\t"
                     "call host_crash_report\n\t"
                     "ud2");
}
#elif defined(__ARM_ARCH_8M_MAIN__)
// On the Cortex-M33 (the unit tests on QEMU) the message arrives in r12.
__attribute__((naked, noreturn)) void __mavo_crash_implementation(void) {
    __asm__ volatile("mov r0, r12\n\t"
                     "mov r1, sp\n\t"
                     "bic r1, r1, #7\n\t"
                     "mov sp, r1\n\t"
                     "bl host_crash_report\n\t"
                     "udf #0");
}
#endif
}
