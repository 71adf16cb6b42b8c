// The reset entry and the exception vectors.
#include <stdint.h>

#include <array>

#include "stm32u5/board_api.h"
#include "stm32u5/c_runtime.h"
#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "stm32u5/memory_map.h"

extern "C" {

void Reset_Handler(void);
void SystemInit(void);
// The top of the main stack, from the linker script (device only).
extern char __stack_top[];
int main(void);

// Every vector without a handler of its own lands here and stays.
void Default_Handler(void) {
    for (;;) {
        stm32u5::core::spend_cycles(1000);
    }
}

// Every exception and interrupt line of the chip has a weak handler that a module may define.
#define STM32U5_EXCEPTION(number, id, name)                                                        \
    void id##_Handler(void) __attribute__((weak, alias("Default_Handler")));
#define STM32U5_INTERRUPT(line, name, owner)                                                       \
    void name##_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
#include "stm32u5/chip.def"

// The kernel's own exceptions.
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
}

namespace {

namespace exception = stm32u5::exception;
constexpr uint32_t kVectorCount = exception::VectorCount;

constexpr std::array<MorvikVector, kVectorCount> make_vectors() {
    std::array<MorvikVector, kVectorCount> table{};
    for (auto& entry : table) {
        entry = Default_Handler;
    }
    // Entry 0 is the initial stack pointer on the device; here it has no use.
    table[0] = nullptr;
    table[exception::Reset] = Reset_Handler;
#define STM32U5_EXCEPTION(number, id, name) table[number] = id##_Handler;
#define STM32U5_INTERRUPT(line, name, owner)                                                       \
    table[stm32u5::irq::ExceptionOffset + line] = name##_IRQHandler;
#include "stm32u5/chip.def"
    // The kernel takes its own exceptions.
    table[exception::SVCall] = vPortSVCHandler;
    table[exception::PendSV] = xPortPendSVHandler;
    return table;
}

constexpr std::array<MorvikVector, kVectorCount> kVectors = make_vectors();

#if !MORVIK_HOST_BOARD
// On the device the table's first word is the initial main stack pointer, which the core (or
// the loader that starts the image) reads with the reset entry; the linker script places the
// table at the start of the image.
struct DeviceVectorTable {
    const void* initial_stack;
    std::array<MorvikVector, kVectorCount - 1> handlers;
};

constexpr DeviceVectorTable make_device_table() {
    DeviceVectorTable table{__stack_top, {}};
    for (uint32_t i = 1; i < kVectorCount; ++i) {
        table.handlers[i - 1] = kVectors[i];
    }
    return table;
}

__attribute__((section(".vectors"), used)) constexpr DeviceVectorTable kDeviceVectors =
    make_device_table();
#endif

// The top of SRAM: the main stack before the kernel runs, and of interrupts.
constexpr uint32_t kInitialStackPointer = stm32u5::address::Sram + stm32u5::address::SramSize;

} // namespace

extern "C" {

extern const MorvikVector* const morvik_vector_table = kVectors.data();
extern const uint32_t morvik_vector_count = kVectorCount;

// On the board the boot process is fresh for every boot: the loader has placed initialised
// data and zeroed the rest, and has run the static constructors, before this entry runs. On
// the device the C runtime's start does that part.
void Reset_Handler(void) {
    stm32u5::core::set_msp(kInitialStackPointer);
    stm32u5::start_c_runtime();
    SystemInit();
    main();
    for (;;) {
        stm32u5::core::wfi();
    }
}
}
