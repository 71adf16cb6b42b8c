// Start-up for test images on QEMU's mps2-an505 (Cortex-M33, Secure state): a vector table at
// the start of the image, the C runtime's start, the report through semihosting, and the
// scenario's name from the semihosting command line.
#include <stdio.h>
#include <string.h>

#include <array>

#include "semihosting.h"
#include "stm32u5/c_runtime.h"
#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "test_image.h"

extern "C" {
// The kernel's exception entries: every test image on QEMU runs the kernel.
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);
void vPortSVCHandler(void);
long xTaskGetSchedulerState(void);

void Reset_Handler(void);
extern char __stack_top[];

// The core clock of the machine (its SYSCLK), which also drives SysTick.
uint32_t SystemCoreClock = 20'000'000;
}

namespace {

namespace exception = stm32u5::exception;
// The chip's exceptions and lines, which the kernel's scenarios were written for.
constexpr uint32_t kVectorCount = exception::VectorCount;

TestHandler g_handlers[kVectorCount];

void dispatch() {
    const uint32_t number = stm32u5::core::get_ipsr();
    if (number < kVectorCount && g_handlers[number]) {
        g_handlers[number]();
        return;
    }
    test_report("unexpected exception %u\n", unsigned(number));
    test_finish();
}

void systick() {
    // taskSCHEDULER_NOT_STARTED is 1 in the kernel's numbering.
    if (xTaskGetSchedulerState() != 1) {
        xPortSysTickHandler();
    } else if (g_handlers[exception::SysTick]) {
        g_handlers[exception::SysTick]();
    }
}

struct VectorTable {
    const void* initial_stack;
    std::array<MorvikVector, kVectorCount - 1> handlers; // exception 1 onwards
};

constexpr VectorTable make_vectors() {
    VectorTable table{__stack_top, {}};
    for (auto& entry : table.handlers) {
        entry = dispatch;
    }
    table.handlers[exception::Reset - 1] = Reset_Handler;
    // The kernel's SVC and PendSV work on the exception frame: straight from the table.
    table.handlers[exception::SVCall - 1] = vPortSVCHandler;
    table.handlers[exception::PendSV - 1] = xPortPendSVHandler;
    table.handlers[exception::SysTick - 1] = systick;
    return table;
}

} // namespace

__attribute__((section(".vectors"), used)) constexpr VectorTable g_vectors = make_vectors();

extern "C" {

void Reset_Handler(void) {
    stm32u5::start_c_runtime();
    main();
    test_report("main returned\n");
    test_finish();
}

void test_report(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) {
        qemu::write_text(line, size_t(length) < sizeof line ? size_t(length) : sizeof line - 1);
    }
}

// The command line is the scenario's name alone.
void test_scenario_name(char* name, size_t size) {
    qemu::command_line(name, size);
}

void test_finish(void) {
    qemu::exit_with(0);
}

void test_set_handler(uint32_t number, TestHandler handler) {
    if (number < kVectorCount) {
        g_handlers[number] = handler;
    }
}

} // extern "C"
