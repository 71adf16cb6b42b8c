// The kernel's port for the Cortex-M33 (ARMv8-M Mainline with the floating-point unit).
//
// Tasks run privileged in thread mode on the process stack (PSP), each bounded below by its
// stack limit (PSPLIM), so that an overflow faults instead of writing over the neighbour.
// Exceptions, and the code before the first task, run on the main stack.
//
// A task's saved context sits on its own stack: the frame the core pushes on exception entry
// (r0-r3, r12, lr, pc, xPSR, and room for s0-s15 and FPSCR when the task used the FPU), and
// below it what PendSV pushes: s16-s31 when the task used the FPU, then r4-r11 and the
// exception-return value, which says whether the FPU part is there. The core preserves s0-s15
// lazily: only the first FPU instruction of the handler, PendSV's own store of s16-s31,
// writes them, so a task that never used the FPU costs nothing for it.
//
// The context the kernel keeps for a task is a small record at the lowest words of the task's
// stack: the saved stack pointer and the stack limit just above the record.
#include "FreeRTOS.h"
#include "port_common.h"
#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "stm32u5/nvic.h"
#include "stm32u5/reg.h"
#include "stm32u5/scb.h"
#include "task.h"

namespace {

using port::g_critical_nesting;
using port::pend_pendsv;
using port::set_kernel_exception_priorities;
using port::start_tick;

namespace core = stm32u5::core;

struct TaskContext {
    uint32_t* stack_pointer; // the saved context's lowest word, while the task is switched out
    uint32_t stack_limit;    // PSPLIM while it runs (8-byte aligned)
};

} // namespace

extern "C" {
// The running task's context; read and written by the exception handlers below (by name,
// from assembly). Null until the first task starts.
TaskContext* g_port_current = nullptr;

// Called from the handlers below.
void port_select_next_task(void);
void port_check_start(uint32_t exc_return);
}

namespace {

namespace scb = stm32u5::scb;
namespace systick = stm32u5::systick;

// Return to thread mode, process stack, no FPU state, in the Secure state: an ARMv8-M core
// with the Security Extension leaves reset in the Secure state and this image never changes
// it. The start checks the assumption against the exception-return value it is given.
constexpr uint32_t kTaskExcReturn = 0xFFFFFFFD;
constexpr uint32_t kExcReturnSecurityBits = (1u << 6) | (1u << 0); // S, ES
constexpr uint32_t kInitialXpsr = 1u << 24;                        // Thumb state

// Words of a fresh task's context: the core's frame and PendSV's.
constexpr size_t kCoreFrameWords = 8;     // r0-r3, r12, lr, pc, xPSR
constexpr size_t kSoftwareFrameWords = 9; // r4-r11, exception return
constexpr size_t kContextRecordWords = (sizeof(TaskContext) + 3) / 4;

constexpr uint32_t kPaint = 0xA5A5A5A5u;

template <typename Function>
uint32_t code_address(Function* code) {
    return uint32_t(reinterpret_cast<uintptr_t>(code));
}

// Where a task function that returns ends up.
void task_returned() {
    configASSERT(false);
    vTaskDelete(nullptr);
    for (;;) {
    }
}

} // namespace

// --- Task contexts ----------------------------------------------------------------------------

void* pvPortCreateTaskContext(TaskFunction_t pxCode, void* pvParameters, StackType_t* pxStack,
                              configSTACK_DEPTH_TYPE uxStackDepth) {
    if (pxStack == nullptr ||
        uxStackDepth < kContextRecordWords + 2 + kCoreFrameWords + kSoftwareFrameWords) {
        return nullptr;
    }
    auto* context = reinterpret_cast<TaskContext*>(pxStack);
    const uintptr_t low = reinterpret_cast<uintptr_t>(pxStack + kContextRecordWords);
    const uintptr_t limit = (low + 7) & ~uintptr_t(7);
    // The core keeps exception frames 8-byte aligned.
    auto* top = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(pxStack + uxStackDepth) &
                                            ~uintptr_t(7));
    // Painted for the high-water mark.
    for (auto* word = reinterpret_cast<uint32_t*>(limit); word < top; ++word) {
        *word = kPaint;
    }

    uint32_t* frame = top - kCoreFrameWords;
    frame[0] = uint32_t(reinterpret_cast<uintptr_t>(pvParameters)); // r0
    frame[1] = 0;                                                   // r1
    frame[2] = 0;                                                   // r2
    frame[3] = 0;                                                   // r3
    frame[4] = 0;                                                   // r12
    frame[5] = code_address(task_returned);                         // lr
    frame[6] = code_address(pxCode) & ~1u;                          // pc
    frame[7] = kInitialXpsr;
    uint32_t* saved = frame - kSoftwareFrameWords;
    for (size_t i = 0; i < 8; ++i) {
        saved[i] = 0; // r4-r11
    }
    saved[8] = kTaskExcReturn;

    context->stack_pointer = saved;
    context->stack_limit = uint32_t(limit);
    return context;
}

void vPortDeleteTaskContext(void*) {
    // The stack and its record belong to the kernel's task memory.
}

// The painted words above the stack limit that no frame has written yet.
UBaseType_t uxPortGetStackHighWaterMark(void* pvContext, configSTACK_DEPTH_TYPE) {
    const auto* context = static_cast<const TaskContext*>(pvContext);
    UBaseType_t words = 0;
    for (auto* word = reinterpret_cast<const volatile uint32_t*>(context->stack_limit);
         *word == kPaint; ++word) {
        ++words;
    }
    return words;
}

// --- Scheduler start and exceptions ------------------------------------------------------------

BaseType_t xPortStartScheduler(void) {
    set_kernel_exception_priorities();
    // The FPU state is kept on exception entry, s0-s15 lazily (see the top of this file).
    stm32u5::FPU().FPCCR |= stm32u5::fpu::fpccr::ASPEN | stm32u5::fpu::fpccr::LSPEN;
    start_tick();
    g_critical_nesting = 0;
    g_port_current = static_cast<TaskContext*>(pvTaskGetCurrentPortContext());
    // The main stack starts over for exceptions; the SVC handler switches to the first task.
    __asm volatile("ldr r0, [%0]        \n" // the vector table
                   "ldr r0, [r0]        \n" // its initial stack pointer
                   "msr msp, r0         \n"
                   "cpsie i             \n"
                   "cpsie f             \n"
                   "dsb                 \n"
                   "isb                 \n"
                   "svc 0               \n"
                   "nop                 \n"
                   :
                   : "r"(stm32u5::SCB().VTOR.address())
                   : "r0", "memory");
    return pdFALSE;
}

void port_check_start(uint32_t exc_return) {
    configASSERT((exc_return & kExcReturnSecurityBits) ==
                 (kTaskExcReturn & kExcReturnSecurityBits));
}

// SVC from xPortStartScheduler: into the first task, on its process stack, interrupts
// unmasked. Nothing else issues SVC.
extern "C" __attribute__((naked)) void vPortSVCHandler(void) {
    __asm volatile("mov r0, lr                 \n"
                   "bl port_check_start        \n"
                   "ldr r3, =g_port_current    \n"
                   "ldr r1, [r3]               \n"
                   "ldr r0, [r1]               \n" // the saved stack pointer
                   "ldr r2, [r1, #4]           \n"
                   "msr psplim, r2             \n"
                   "ldmia r0!, {r4-r11, lr}    \n"
                   "msr psp, r0                \n"
                   "mov r0, #0                 \n"
                   "msr basepri, r0            \n"
                   "isb                        \n"
                   "bx lr                      \n"
                   ".ltorg                     \n");
}

void port_select_next_task(void) {
    vTaskSwitchContext();
    g_port_current = static_cast<TaskContext*>(pvTaskGetCurrentPortContext());
}

// The context switch, at the lowest priority: it runs only when no other handler is active,
// so the process stack is the running task's.
extern "C" __attribute__((naked)) void xPortPendSVHandler(void) {
    __asm volatile(
        "ldr r3, =g_port_current    \n"
        "ldr r1, [r3]               \n"
        "cbz r1, 1f                 \n" // no task runs yet: nothing to switch
        "mrs r0, psp                \n"
        "isb                        \n"
        "tst lr, #0x10              \n" // FType clear: the task has FPU state
        "it eq                      \n"
        "vstmdbeq r0!, {s16-s31}    \n"
        "stmdb r0!, {r4-r11, lr}    \n"
        "str r0, [r1]               \n"
        "mov r0, %[mask]            \n"
        "msr basepri, r0            \n"
        "dsb                        \n"
        "isb                        \n"
        "bl port_select_next_task   \n"
        "mov r0, #0                 \n"
        "msr basepri, r0            \n"
        "ldr r3, =g_port_current    \n"
        "ldr r1, [r3]               \n"
        "ldr r0, [r1]               \n"
        "ldr r2, [r1, #4]           \n"
        "msr psplim, r2             \n"
        "ldmia r0!, {r4-r11, lr}    \n"
        "tst lr, #0x10              \n"
        "it eq                      \n"
        "vldmiaeq r0!, {s16-s31}    \n"
        "msr psp, r0                \n"
        "isb                        \n"
        "1:                         \n"
        "bx lr                      \n"
        ".ltorg                     \n" ::[mask] "i"(configMAX_SYSCALL_INTERRUPT_PRIORITY));
}
