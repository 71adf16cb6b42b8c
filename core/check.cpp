// The crash routine and the crash entries of the C library and the kernel.
//
// Register report on the device: r0-r11 and lr at the failing call. On this board the image
// runs natively on x86-64, so the report's r0-r11 carry the x86-64 registers that play the
// same parts (low 32 bits each):
//   r0-r3  = rdi, rsi, rdx, rcx  (the first four argument registers)
//   r4-r11 = rbx, rbp, r12, r13, r14, r15, r8, r9
//   lr     = the return address of the call into the crash routine, i.e. the address just
//            after the failing call site
// The message travels in r11, which is neither an argument nor a saved register.
#include "core/check.h"

#include <stddef.h>

#include "FreeRTOS.h"
#include "core/board.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "stm32u5/core.h"
#include "stm32u5/dwt.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"
#include "task.h"

extern "C" {
const char* volatile __mavo_check_message;
volatile uint32_t __mavo_check_registers[13];

__attribute__((noreturn)) void mavo_crash_report(void);
}

// Saves the message and the registers before anything else can touch them, then reports on
// an aligned stack (this entry is reached by a bare call from the failing code).
#if defined(__x86_64__)
asm(R"(
    .text
    .globl __mavo_crash_implementation
    .hidden __mavo_crash_implementation
    .type __mavo_crash_implementation, @function
__mavo_crash_implementation:
    movq %r11, __mavo_check_message(%rip)
    leaq __mavo_check_registers(%rip), %rax
    movl %edi, 0(%rax)
    movl %esi, 4(%rax)
    movl %edx, 8(%rax)
    movl %ecx, 12(%rax)
    movl %ebx, 16(%rax)
    movl %ebp, 20(%rax)
    movl %r12d, 24(%rax)
    movl %r13d, 28(%rax)
    movl %r14d, 32(%rax)
    movl %r15d, 36(%rax)
    movl %r8d, 40(%rax)
    movl %r9d, 44(%rax)
    movq (%rsp), %rcx
    movl %ecx, 48(%rax)
    andq $-16, %rsp
    call mavo_crash_report
    ud2
    .size __mavo_crash_implementation, .-__mavo_crash_implementation
)");
#elif defined(__ARM_ARCH_8M_MAIN__)
// r0-r11 and lr go to the stack first, in the report's order, and are copied from there. A
// task then leaves its own stack for the main stack, which no handler uses while thread code
// runs: the report needs more stack than a small task may have left.
asm(R"(
    .text
    .thumb
    .syntax unified
    .globl __mavo_crash_implementation
    .hidden __mavo_crash_implementation
    .type __mavo_crash_implementation, %function
    .thumb_func
__mavo_crash_implementation:
    push {r0-r11, lr}
    ldr r0, =__mavo_check_message
    str r12, [r0]
    ldr r0, =__mavo_check_registers
    mov r1, sp
    movs r2, #13
1:  ldr r3, [r1], #4
    str r3, [r0], #4
    subs r2, r2, #1
    bne 1b
    mrs r0, control
    tst r0, #2
    beq 2f
    bic r0, r0, #2
    msr control, r0
    isb
2:  mov r0, sp
    bic r0, r0, #7
    mov sp, r0
    bl mavo_crash_report
    udf #0
    .ltorg
    .size __mavo_crash_implementation, .-__mavo_crash_implementation
)");
#endif

namespace {

constexpr uintptr_t kFlashBase = stm32u5::address::Flash;

// The fault word for a message outside flash points here.
const char kCheckSerialLogs[] = "Check serial logs";

const char* message_text(const char* message) {
    switch (reinterpret_cast<uintptr_t>(message)) {
    case 0:
        return "Fatal Error";
    case 1:
        return "mavo_assert failed";
    case 2:
        return "mavo_check failed";
    default:
        return message;
    }
}

void print_context(bool in_interrupt) {
    if (in_interrupt) {
        const uint32_t number = stm32u5::core::get_ipsr();
        const char* name = mavo_board_exception_name(uint8_t(number));
        mavo_log_puts("[ISR ");
        if (name) {
            mavo_log_puts(name);
        } else {
            mavo_log_putu32(number);
        }
        mavo_log_puts("] ");
    } else if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        mavo_log_puts("[");
        mavo_log_puts(pcTaskGetName(xTaskGetCurrentTaskHandle()));
        mavo_log_puts("] ");
    } else {
        mavo_log_puts("[main] ");
    }
}

void print_registers() {
    for (uint32_t n = 0; n < 12; ++n) {
        mavo_log_puts("\r\n\tr");
        mavo_log_putu32(n);
        mavo_log_puts(" : ");
        mavo_log_puthex32(__mavo_check_registers[n]);
    }
    mavo_log_puts("\r\n\tlr : ");
    mavo_log_puthex32(__mavo_check_registers[12]);
}

void print_memory(bool in_interrupt) {
    if (!in_interrupt) {
        const bool have_thread = xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
        mavo_log_puts("\r\n\tstack watermark: ");
        mavo_log_putu32(have_thread ? uint32_t(uxTaskGetStackHighWaterMark(nullptr)) * 4 : 0);
    }
    mavo_log_puts("\r\n\t     heap total: ");
    mavo_log_putu32(uint32_t(xPortGetTotalHeapSize()));
    mavo_log_puts("\r\n\t      heap free: ");
    mavo_log_putu32(uint32_t(xPortGetFreeHeapSize()));
    mavo_log_puts("\r\n\t heap watermark: ");
    mavo_log_putu32(uint32_t(xPortGetMinimumEverFreeHeapSize()));
    mavo_log_puts("\r\n\n");
}

[[noreturn]] void halt(bool debugger_attached) {
    mavo_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    mavo_log_puts("\x1b[0m\r\n");
    mavo_board_debug_enable();
    // The saved registers stay in __mavo_check_registers for the debugger: on this board the
    // core's registers are the host's and cannot be handed back.
    for (;;) {
        if (debugger_attached) {
            stm32u5::core::bkpt(0);
        }
        stm32u5::core::wfi();
    }
}

[[noreturn]] void reboot(const char* message) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(message);
    const uintptr_t flash_end = mavo_board_image_end();
    const bool in_flash = address >= kFlashBase && address <= flash_end;
    const char* fault = in_flash ? message : kCheckSerialLogs;
    mavo_board_set_fault_word(uint32_t(reinterpret_cast<uintptr_t>(fault)));
    mavo_log_puts("\r\nRebooting system.\r\n");
    mavo_log_puts("\x1b[0m\r\n");
    mavo_board_reset();
}

} // namespace

extern "C" {

void mavo_crash_report(void) {
    stm32u5::core::disable_irq();
    mavo_log_begin_crash_report();
    const bool in_interrupt = stm32u5::core::get_ipsr() != 0;
    const char* message = __mavo_check_message;

    mavo_log_puts("\r\n\x1b[0;31m[CRASH]");
    print_context(in_interrupt);
    mavo_log_puts(message_text(message));
    print_registers();
    print_memory(in_interrupt);

    const bool attached = stm32u5::DCB().DHCSR.is_set(stm32u5::dcb::dhcsr::C_DEBUGEN);
    if (mavo_crash_handler(attached)) {
        reboot(message);
    }
    halt(attached);
}

bool mavo_crash_handler(bool dap_debug) {
    if (dap_debug) {
        return false;
    }
    return !mavo_board_debug_flag();
}

// The C library's assertion failure: crash with the failed expression.
__attribute__((noreturn)) void __assert_fail(const char* assertion, const char*, unsigned int,
                                             const char*) {
    MAVO_CRASH_WITH(assertion);
}

// The same entry under the device C library's (picolibc's) name.
__attribute__((noreturn)) void __assert_func(const char*, int, const char*, const char* assertion) {
    MAVO_CRASH_WITH(assertion);
}

__attribute__((noreturn)) void abort(void) {
    MAVO_CRASH_WITH("AbortHandler");
}

void morvik_rtos_assert_failed(const char*, int) {
    MAVO_CRASH_WITH("FreeRTOS Assert");
}
}
