// The reset entry and the exception vectors.
#include <stdint.h>

#include <array>

#include "stm32u5/board_api.h"
#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "stm32u5/memory_map.h"

extern "C" {

void Reset_Handler(void);
void SystemInit(void);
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

// The top of SRAM: the main stack before the kernel runs, and of interrupts.
constexpr uint32_t kInitialStackPointer = stm32u5::address::Sram + stm32u5::address::SramSize;

} // namespace

extern "C" {

extern const MorvikVector* const morvik_vector_table = kVectors.data();
extern const uint32_t morvik_vector_count = kVectorCount;

// On the board the boot process is fresh for every boot: the loader has placed initialised
// data and zeroed the rest, and has run the static constructors, before this entry runs.
void Reset_Handler(void) {
    stm32u5::core::set_msp(kInitialStackPointer);
    SystemInit();
    main();
    for (;;) {
        stm32u5::core::wfi();
    }
}
}
