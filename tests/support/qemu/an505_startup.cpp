// Start-up for test images on QEMU's mps2-an505 (Cortex-M33, Secure state): a vector table at
// the start of the image, the C runtime's start, the report through semihosting, and the
// scenario's name from the semihosting command line.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "stm32u5/c_runtime.h"
#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "stm32u5/scb.h"
#include "test_image.h"

extern "C" {
// The kernel's exception entries: every test image on QEMU runs the kernel.
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);
void vPortSVCHandler(void);
long xTaskGetSchedulerState(void);

void Reset_Handler(void);
extern char __stack_top[];
extern char end[];
extern char __heap_limit[];

// The core clock of the machine (its SYSCLK), which also drives SysTick.
uint32_t SystemCoreClock = 20'000'000;
}

namespace {

namespace exception = stm32u5::exception;
// The chip's exceptions and lines, which the kernel's scenarios were written for.
constexpr uint32_t kVectorCount = exception::VectorCount;

// Semihosting operations.
constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kApplicationExit = 0x20026;

TestHandler g_handlers[kVectorCount];

uint32_t semihost(uint32_t operation, const void* argument) {
    register uint32_t r0 asm("r0") = operation;
    register const void* r1 asm("r1") = argument;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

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
        semihost(kSysWrite0, line);
    }
}

// The command line is the scenario's name alone.
void test_scenario_name(char* name, size_t size) {
    struct {
        char* buffer;
        size_t size;
    } block{name, size};
    if (semihost(kSysGetCmdline, &block) != 0) {
        name[0] = 0;
    }
    name[size - 1] = 0;
}

void test_finish(void) {
    semihost(kSysExit, reinterpret_cast<const void*>(uintptr_t(kApplicationExit)));
    // Without semihosting: a system reset.
    namespace aircr = stm32u5::scb::aircr;
    stm32u5::SCB().AIRCR = aircr::VECTKEY.of(aircr::Key) | aircr::SYSRESETREQ;
    for (;;) {
    }
}

void test_set_handler(uint32_t number, TestHandler handler) {
    if (number < kVectorCount) {
        g_handlers[number] = handler;
    }
}

// The C library's heap: from the end of the data up to the main stack.
void* _sbrk(ptrdiff_t increment) {
    static char* brk = end;
    if (increment > __heap_limit - brk) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    char* old = brk;
    brk += increment;
    return old;
}

} // extern "C"
