// What a test image has: a minimal start-up (vectors, reset entry, kernel exceptions routed
// to the kernel's port when it is linked in), a report channel to the host-side test, and a
// way to end the boot.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The scenario: called by the reset entry with the vector table in place, before any kernel.
int main(void);

// printf-style line to the host-side test (semihosting). A line ends with "\n".
void test_report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The name of the scenario the host-side test chose (NUL-terminated, cut to `size`).
void test_scenario_name(char* name, size_t size);

// Ends the boot by a system reset (the host sees the boot end with "reset"); on QEMU, by
// ending the emulation with status 0.
__attribute__((noreturn)) void test_finish(void);

// Routes exception `number` (16 + IRQ for interrupts) to `handler` while the image runs.
typedef void (*TestHandler)(void);
void test_set_handler(uint32_t number, TestHandler handler);

#ifdef __cplusplus
}
#endif
