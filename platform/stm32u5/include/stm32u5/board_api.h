// The link between the image and the simulated board.
//
// On the device the image touches registers with plain volatile accesses and the core with
// special instructions. On this machine the image is a shared library loaded by the board;
// every one of those touches becomes a call through this table, which the board hands to the
// image's entry point before anything else runs. The table is the whole contract: the image
// links against nothing of the board, and the board calls nothing of the image but its
// entry point and the exception vectors it registers.
//
// Plain C so that either side may be written in anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVIK_BOARD_API_VERSION 2u

// Core registers that are not memory mapped (MRS/MSR on the device).
typedef enum MorvikCoreRegister {
    MorvikCoreRegisterPrimask = 0, // bit 0: all configurable exceptions masked
    MorvikCoreRegisterBasepri = 1, // 0 = no masking, else exceptions of priority >= value masked
    MorvikCoreRegisterIpsr = 2,    // read only: active exception number, 0 in thread mode
    MorvikCoreRegisterControl = 3, // recorded; bit 1 = process stack in thread mode
    MorvikCoreRegisterMsp = 4,     // recorded only: the host runs on its own stacks
    MorvikCoreRegisterPsp = 5,     // recorded only
} MorvikCoreRegister;

typedef void (*MorvikVector)(void);

// Computation as device time: image code is built to count every basic block it enters on
// this meter, which the board owns. When `blocks` reaches `due` (the next event the board has
// scheduled), the image calls computation_due, and the board spends the counted blocks as
// core cycles there. The board also settles the count on every other call of the table.
typedef struct MorvikComputeMeter {
    uint64_t blocks; // counted by the image
    uint64_t due;    // set by the board
} MorvikComputeMeter;

typedef struct MorvikBoardApi {
    uint32_t version; // MORVIK_BOARD_API_VERSION

    // Bus access at a device address (peripheral registers, and memory the image may not
    // store to directly, such as flash being programmed). size is 1, 2 or 4 bytes. Each
    // access costs bus cycles of virtual time, and pending interrupts that may preempt are
    // taken when it completes, on the calling host stack.
    uint32_t (*read)(uint32_t address, uint32_t size);
    void (*write)(uint32_t address, uint32_t value, uint32_t size);

    // MRS / MSR. Lowering the mask (writing 0 to PRIMASK, lowering BASEPRI) takes pending
    // interrupts at once, as CPSIE does.
    uint32_t (*get_core_register)(MorvikCoreRegister reg);
    void (*set_core_register)(MorvikCoreRegister reg, uint32_t value);

    // WFI: advance virtual time to the next event and take what became pending. With
    // PRIMASK set, the core wakes without taking the interrupt. A core that waits with
    // interrupts masked and does nothing else between two waits can never continue: the
    // board then ends the boot as halted.
    void (*wait_for_interrupt)(void);

    // BKPT: with a debugger attached (DHCSR.C_DEBUGEN) the board stops the boot as halted
    // at a breakpoint; without one, the instruction escalates as on the device (HardFault).
    void (*breakpoint)(uint32_t immediate);

    // Charge virtual time for work done in plain code (a context switch, a long computation).
    void (*spend_cycles)(uint32_t cycles);

    // The current exception handler finishes on this host stack: pops the active
    // exception, as an exception return would. The kernel's host port calls it when a
    // task that was switched in by PendSV starts for the first time on its own host stack.
    void (*exception_return)(void);

    // Register the image's exception vectors (index = exception number; 0 is unused, 1 is
    // the reset entry). The board dispatches exception n to table[n] while VTOR holds the
    // image's vector base.
    void (*set_vector_table)(const MorvikVector* table, uint32_t count);

    // Semihosting: text for whoever runs the board (tests, a person), not device output.
    void (*semihost_write)(const char* data, size_t size);

    // --- The kernel's task contexts, each on a host stack of its own --------------------
    // A context announces itself when it first runs: the task's name (for the device-time
    // report, and for the report when it overruns its host stack) and the inaccessible
    // guard region below that stack, where an overrun faults. Returns the number that
    // switch_context takes; contexts of the same name share one.
    uint32_t (*enter_context)(const char* name, const void* guard, size_t guard_bytes);
    // The host stack of a context is about to be released (the task was deleted).
    void (*leave_context)(const void* guard);
    // A context switch: the core runs the context `number` from now on.
    void (*switch_context)(uint32_t number);

    // The meter of counted computation, and the call for when it reaches `due`.
    MorvikComputeMeter* meter;
    void (*computation_due)(void);
} MorvikBoardApi;

// The image's single exported entry point: keep the table, register the vectors, then run
// the reset handler. Never returns; the board ends the boot.
typedef void (*MorvikImageEntry)(const MorvikBoardApi* board);
#define MORVIK_IMAGE_ENTRY_SYMBOL "morvik_image_boot"

#ifdef __cplusplus
}
#endif
