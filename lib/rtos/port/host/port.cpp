// The kernel's port for the simulated board.
//
// Every task runs as a fiber on the boot's one image thread: a host stack of its own, entered
// and left by a hand-written context switch (fiber_switch below), so a switch costs a few
// register saves instead of a host thread's futex round trip. The task's declared stack stays
// the application's, for its accounting. A switch happens in the PendSV handler, as on the
// device: the task that gives the core away stays suspended inside its PendSV handler, and
// when it is switched in again that handler returns. Exceptions run on the current fiber's
// stack, as the board takes them there.
//
// Fibers change only where the scheduler decides, so host timing never changes what runs.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "FreeRTOS.h"
#include "port_common.h"
#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "stm32u5/nvic.h"
#include "stm32u5/reg.h"
#include "stm32u5/scb.h"
#include "task.h"

#if defined(__SANITIZE_ADDRESS__)
#define MORVIK_FIBERS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVIK_FIBERS_ASAN 1
#endif
#endif
#if MORVIK_FIBERS_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// The core clock out of reset. The system start-up code owns this variable and replaces this
// definition with its own.
extern "C" {
__attribute__((weak)) uint32_t SystemCoreClock = 4'000'000u;
}

#if !defined(__x86_64__)
#error "the host port's context switch is written for x86-64"
#endif

// fiber_switch(from, to): saves the registers the System V ABI makes the callee keep (rbx,
// rbp, r12-r15, the SSE and x87 control words) on the current stack, stores the stack pointer
// in *from, loads `to` and restores the same registers from there. Everything else is
// caller-saved, so the compiler already keeps it across the call.
//
// fiber_start: where a new fiber's first switch returns to; calls r13(r12) on a stack that is
// aligned for a call.
extern "C" {
__attribute__((visibility("hidden"))) void fiber_switch(void** from, void* to);
__attribute__((visibility("hidden"))) void fiber_start();
}
asm(R"(
    .text
    .p2align 4
    .globl fiber_switch
    .hidden fiber_switch
    .type fiber_switch, @function
fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size fiber_switch, .-fiber_switch

    .p2align 4
    .globl fiber_start
    .hidden fiber_start
    .type fiber_start, @function
fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size fiber_start, .-fiber_start
)");

namespace {

using port::g_critical_nesting;
using port::pend_pendsv;
using port::set_kernel_exception_priorities;
using port::start_tick;

namespace core = stm32u5::core;

namespace scb = stm32u5::scb;
namespace systick = stm32u5::systick;

// Virtual time a context switch costs: the register saves and restores of the device.
constexpr uint32_t kContextSwitchCycles = 48;

// The host stack of every task. Host frames are several times larger than the device's (and
// larger again under the sanitizers), so this is far above any declared depth; pages are
// committed only where the task reaches.
constexpr size_t kHostStackBytes = 1u << 20;
// Above the task's entry frame sit the first switch's frame and this record's page; the
// painted band reaches this far above the declared depth so that it covers them.
constexpr size_t kEntryAllowance = 4096;
constexpr uint32_t kPaint = 0xA5A5A5A5u;
// The initial mxcsr (all SSE exceptions masked, round to nearest) and x87 control word.
constexpr uint32_t kInitialMxcsr = 0x1F80;
constexpr uint16_t kInitialFpuControl = 0x037F;

constexpr uint32_t kNoContextNumber = ~0u;

struct HostTask {
    void* sp = nullptr; // saved stack pointer while switched out
    TaskFunction_t code = nullptr;
    void* parameters = nullptr;
    uint8_t* mapping = nullptr; // the guard page, the stack, this record's page
    size_t mapping_bytes = 0;
    size_t guard_bytes = 0;
    uint8_t* stack_low = nullptr;
    uint8_t* stack_high = nullptr;
    uint8_t* painted_low = nullptr;     // the lowest address painted at creation
    uintptr_t entry_frame = 0;          // where the task's own stack use begins
    uint32_t number = kNoContextNumber; // the board's number for this context
};

HostTask* g_running = nullptr; // the fiber that runs image code
HostTask g_main;               // the start-up code's stack, which gives the core away for good

// The switch itself, told to AddressSanitizer, which otherwise takes the jump from one stack
// to another for a stack overflow and loses track of what is poisoned where.
void switch_to(HostTask& next) {
    HostTask& self = *g_running;
    g_running = &next;
#if MORVIK_FIBERS_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, next.stack_low,
                                   size_t(next.stack_high - next.stack_low));
    fiber_switch(&self.sp, next.sp);
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
    fiber_switch(&self.sp, next.sp);
#endif
    // Only the fiber the scheduler picked may go on running image code.
    configASSERT(g_running == &self);
}

// A fiber's first code: tells the board who runs here, then runs the task.
[[noreturn]] void run_task(void* argument) {
#if MORVIK_FIBERS_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    HostTask& task = *static_cast<HostTask*>(argument);
    task.entry_frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const MorvikBoardApi& board = stm32u5::board();
    task.number = board.enter_context(pcTaskGetName(nullptr), task.mapping, task.guard_bytes);
    board.switch_context(task.number);
    // Switched in by PendSV: that exception ends here, on this stack.
    if (core::get_ipsr() != 0) {
        board.exception_return();
    }
    portENABLE_INTERRUPTS(); // takes whatever became pending meanwhile
    task.code(task.parameters);
    // A task function must never return.
    configASSERT(false);
    vTaskDelete(nullptr);
    for (;;) {
    }
}

void paint_stack(HostTask& task, configSTACK_DEPTH_TYPE depth) {
    const size_t band = depth * sizeof(StackType_t) + kEntryAllowance;
    const size_t size = size_t(task.stack_high - task.stack_low);
    task.painted_low = task.stack_high - (band < size ? band : size);
    memset(task.painted_low, kPaint & 0xFF, size_t(task.stack_high - task.painted_low));
}

// The frame fiber_switch pops when it first switches to the task: control words, the six
// saved registers (r13 = run_task, r12 = the task) and fiber_start as the return address.
void prepare_first_switch(HostTask& task) {
    auto* top = reinterpret_cast<uint64_t*>(uintptr_t(task.stack_high) & ~uintptr_t(15));
    uint64_t* frame = top - 8;
    frame[0] = uint64_t(kInitialMxcsr) | uint64_t(kInitialFpuControl) << 32;
    frame[1] = 0;                                     // r15
    frame[2] = 0;                                     // r14
    frame[3] = reinterpret_cast<uint64_t>(&run_task); // r13
    frame[4] = reinterpret_cast<uint64_t>(&task);     // r12
    frame[5] = 0;                                     // rbx
    frame[6] = 0;                                     // rbp
    frame[7] = reinterpret_cast<uint64_t>(&fiber_start);
    task.sp = frame;
}

} // namespace

// --- Task contexts ----------------------------------------------------------------------------

void* pvPortCreateTaskContext(TaskFunction_t pxCode, void* pvParameters, StackType_t*,
                              configSTACK_DEPTH_TYPE uxStackDepth) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // A guard page, the host stack, and a page for this record at the top.
    const size_t bytes = page + kHostStackBytes + page;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    auto* base = static_cast<uint8_t*>(memory);
    if (mprotect(base, page, PROT_NONE) != 0) {
        munmap(base, bytes);
        return nullptr;
    }
    auto* task = new (base + page + kHostStackBytes) HostTask{};
    task->code = pxCode;
    task->parameters = pvParameters;
    task->mapping = base;
    task->mapping_bytes = bytes;
    task->guard_bytes = page;
    task->stack_low = base + page;
    task->stack_high = base + page + kHostStackBytes;
    paint_stack(*task, uxStackDepth);
    prepare_first_switch(*task);
    return task;
}

void vPortDeleteTaskContext(void* pvContext) {
    auto* task = static_cast<HostTask*>(pvContext);
    configASSERT(task != g_running);
    // The fiber is dropped where it was suspended; nothing on its stack runs again.
    if (task->number != kNoContextNumber) {
        stm32u5::board().leave_context(task->mapping);
    }
#if MORVIK_FIBERS_ASAN
    // Frames left on the stack keep their poisoned red zones; memory mapped here later
    // must not inherit them.
    __asan_unpoison_memory_region(task->stack_low, kHostStackBytes);
#endif
    munmap(task->mapping, task->mapping_bytes);
}

// The host stack a task used, against the depth it declared: the declared depth minus the
// deepest host use since the task started, never below 0. The deepest use is the lowest
// painted word that changed; the search starts below the declared depth, so that a frame
// reaching past it is seen even where it left words unwritten. Host code (and the board's
// code that runs on the task's stack) takes more stack than the device would, so this is
// an upper bound of the device's use, not a measure of it.
UBaseType_t uxPortGetStackHighWaterMark(void* pvContext, configSTACK_DEPTH_TYPE uxStackDepth) {
    const auto* task = static_cast<const HostTask*>(pvContext);
    const uintptr_t top = task->entry_frame & ~uintptr_t(sizeof(StackType_t) - 1);
    const uintptr_t declared_bottom = top - uxStackDepth * sizeof(StackType_t);
    for (uintptr_t at = uintptr_t(task->painted_low); at < top; at += sizeof(StackType_t)) {
        if (*reinterpret_cast<const volatile StackType_t*>(at) != kPaint) {
            return at <= declared_bottom
                       ? 0
                       : UBaseType_t((at - declared_bottom) / sizeof(StackType_t));
        }
    }
    return uxStackDepth;
}

// --- Scheduler start and exceptions ------------------------------------------------------------

BaseType_t xPortStartScheduler(void) {
    set_kernel_exception_priorities();
    start_tick();
    g_critical_nesting = 0;
    g_running = &g_main;
    // The start-up code's stack stays suspended here for ever; the first task unmasks
    // interrupts.
    switch_to(*static_cast<HostTask*>(pvTaskGetCurrentPortContext()));
    return pdFALSE;
}

extern "C" void xPortPendSVHandler(void) {
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        return;
    }
    const UBaseType_t mask = ulPortRaiseBASEPRI();
    vTaskSwitchContext();
    auto* next = static_cast<HostTask*>(pvTaskGetCurrentPortContext());
    vPortSetBASEPRI(mask);
    if (next != g_running) {
        core::spend_cycles(kContextSwitchCycles);
        if (next->number != kNoContextNumber) {
            stm32u5::board().switch_context(next->number);
        }
        switch_to(*next);
    }
}

extern "C" void vPortSVCHandler(void) {
    // Nothing on this port issues SVC.
    configASSERT(false);
}
