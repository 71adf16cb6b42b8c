// The crash path: checks, assertions and explicit crashes all end in one routine that prints
// a crash report on the log output and then halts for a debugger or records the reason and
// resets the device. None of these return.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message codes passed instead of a text.
#define MAVO_CRASH_MESSAGE_FATAL ((const char*)0)
#define MAVO_CRASH_MESSAGE_ASSERT ((const char*)1)
#define MAVO_CRASH_MESSAGE_CHECK ((const char*)2)

// The crash in progress, for a debugger: the message (or code) and r0-r11, lr.
extern const char* volatile __mavo_check_message;
extern volatile uint32_t __mavo_check_registers[13];

// Board policy: true to reboot, false to halt.
bool mavo_crash_handler(bool dap_debug);

// The crash routine. Takes its message in a register outside the argument set (see
// MAVO_CRASH_WITH below), so that the failing code's argument registers reach the report.
__attribute__((noreturn)) void __mavo_crash_implementation(void);

#if defined(__x86_64__)
// The message travels in r11, a scratch register that is not an argument register; `call`
// leaves the address after the failing call site on the stack, where the routine reads it as
// the link register.
#define MAVO_CRASH_WITH(message)                                                                   \
    do {                                                                                           \
        __asm__ volatile("movq %0, %%r11\n\tcall __mavo_crash_implementation"                      \
                         :                                                                         \
                         : "r"((const char*)(message))                                             \
                         : "r11", "memory");                                                       \
        __builtin_unreachable();                                                                   \
    } while (0)
#elif defined(__ARM_ARCH_8M_MAIN__)
// On the Cortex-M33 the message travels in r12 (ip), a scratch register outside the argument
// set; `bl` leaves the address after the failing call site in lr.
#define MAVO_CRASH_WITH(message)                                                                   \
    do {                                                                                           \
        __asm__ volatile("mov r12, %0\n\tbl __mavo_crash_implementation"                           \
                         :                                                                         \
                         : "r"((const char*)(message))                                             \
                         : "r12", "lr", "memory");                                                 \
        __builtin_unreachable();                                                                   \
    } while (0)
#else
#error "the crash entry needs a register convention for this processor"
#endif

#define mavo_crash_0() MAVO_CRASH_WITH(MAVO_CRASH_MESSAGE_FATAL)
#define mavo_crash_1(message) MAVO_CRASH_WITH(message)
#define MAVO_CRASH_SELECT(_0, _1, name, ...) name
// mavo_crash() crashes with "Fatal Error"; mavo_crash("text") with the text.
#define mavo_crash(...)                                                                            \
    MAVO_CRASH_SELECT(_0 __VA_OPT__(, ) __VA_ARGS__, mavo_crash_1, mavo_crash_0)(__VA_ARGS__)

// Always compiled in: preconditions throughout the runtime.
#define mavo_check(condition)                                                                      \
    do {                                                                                           \
        if (__builtin_expect(!(condition), 0)) {                                                   \
            MAVO_CRASH_WITH(MAVO_CRASH_MESSAGE_CHECK);                                             \
        }                                                                                          \
    } while (0)

#define mavo_assert(condition)                                                                     \
    do {                                                                                           \
        if (__builtin_expect(!(condition), 0)) {                                                   \
            MAVO_CRASH_WITH(MAVO_CRASH_MESSAGE_ASSERT);                                            \
        }                                                                                          \
    } while (0)

#ifdef __cplusplus
}
#endif
