// The reset entry and the exception vectors.
#include <stdint.h>

#include <array>

#include "stm32u5/board_api.h"
#include "stm32u5/core.h"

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

#define MORVIK_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")));
#define MORVIK_HANDLERS(X)                                                                         \
    X(NMI_Handler)                                                                                 \
    X(HardFault_Handler) X(MemManage_Handler) X(BusFault_Handler) X(UsageFault_Handler) X(         \
        SecureFault_Handler) X(DebugMon_Handler) X(SysTick_Handler) X(TAMP_IRQHandler)             \
        X(RCC_IRQHandler) X(EXTI0_IRQHandler) X(EXTI1_IRQHandler) X(EXTI2_IRQHandler) X(           \
            EXTI3_IRQHandler) X(EXTI4_IRQHandler) X(EXTI5_IRQHandler) X(EXTI6_IRQHandler)          \
            X(EXTI7_IRQHandler) X(EXTI8_IRQHandler) X(EXTI9_IRQHandler) X(EXTI10_IRQHandler) X(    \
                EXTI11_IRQHandler) X(EXTI12_IRQHandler) X(EXTI13_IRQHandler) X(EXTI14_IRQHandler)  \
                X(EXTI15_IRQHandler) X(GPDMA1_Channel0_IRQHandler) X(GPDMA1_Channel1_IRQHandler)   \
                    X(GPDMA1_Channel2_IRQHandler) X(GPDMA1_Channel3_IRQHandler) X(                 \
                        GPDMA1_Channel4_IRQHandler) X(GPDMA1_Channel5_IRQHandler)                  \
                        X(GPDMA1_Channel6_IRQHandler) X(GPDMA1_Channel7_IRQHandler) X(             \
                            USART1_IRQHandler) X(USART2_IRQHandler) X(USART3_IRQHandler)           \
                            X(UART4_IRQHandler) X(UART5_IRQHandler) X(LPUART1_IRQHandler) X(       \
                                LPTIM1_IRQHandler) X(LPTIM2_IRQHandler) X(OTG_HS_IRQHandler)       \
                                X(SDMMC1_IRQHandler) X(GPDMA1_Channel8_IRQHandler) X(              \
                                    GPDMA1_Channel9_IRQHandler) X(GPDMA1_Channel10_IRQHandler)     \
                                    X(GPDMA1_Channel11_IRQHandler) X(GPDMA1_Channel12_IRQHandler)  \
                                        X(GPDMA1_Channel13_IRQHandler)                             \
                                            X(GPDMA1_Channel14_IRQHandler)                         \
                                                X(GPDMA1_Channel15_IRQHandler) X(FPU_IRQHandler)   \
                                                    X(LPTIM3_IRQHandler) X(UCPD1_IRQHandler)       \
                                                        X(LPTIM4_IRQHandler)                       \
                                                            X(LPDMA1_Channel0_IRQHandler)          \
                                                                X(LPDMA1_Channel1_IRQHandler) X(   \
                                                                    LPDMA1_Channel2_IRQHandler)    \
                                                                    X(LPDMA1_Channel3_IRQHandler)  \
                                                                        X(DMA2D_IRQHandler)        \
                                                                            X(USART6_IRQHandler)
MORVIK_HANDLERS(MORVIK_WEAK_HANDLER)

// The kernel's own exceptions.
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
}

namespace {

constexpr uint32_t kVectorCount = 148;
constexpr uint32_t kFirstIrq = 16;

// Interrupt line -> handler, for the lines that have one.
struct Line {
    uint32_t irq;
    MorvikVector handler;
};
constexpr Line kLines[] = {
    {4, TAMP_IRQHandler},
    {9, RCC_IRQHandler},
    {11, EXTI0_IRQHandler},
    {12, EXTI1_IRQHandler},
    {13, EXTI2_IRQHandler},
    {14, EXTI3_IRQHandler},
    {15, EXTI4_IRQHandler},
    {16, EXTI5_IRQHandler},
    {17, EXTI6_IRQHandler},
    {18, EXTI7_IRQHandler},
    {19, EXTI8_IRQHandler},
    {20, EXTI9_IRQHandler},
    {21, EXTI10_IRQHandler},
    {22, EXTI11_IRQHandler},
    {23, EXTI12_IRQHandler},
    {24, EXTI13_IRQHandler},
    {25, EXTI14_IRQHandler},
    {26, EXTI15_IRQHandler},
    {29, GPDMA1_Channel0_IRQHandler},
    {30, GPDMA1_Channel1_IRQHandler},
    {31, GPDMA1_Channel2_IRQHandler},
    {32, GPDMA1_Channel3_IRQHandler},
    {33, GPDMA1_Channel4_IRQHandler},
    {34, GPDMA1_Channel5_IRQHandler},
    {35, GPDMA1_Channel6_IRQHandler},
    {36, GPDMA1_Channel7_IRQHandler},
    {61, USART1_IRQHandler},
    {62, USART2_IRQHandler},
    {63, USART3_IRQHandler},
    {64, UART4_IRQHandler},
    {65, UART5_IRQHandler},
    {66, LPUART1_IRQHandler},
    {67, LPTIM1_IRQHandler},
    {68, LPTIM2_IRQHandler},
    {73, OTG_HS_IRQHandler},
    {78, SDMMC1_IRQHandler},
    {80, GPDMA1_Channel8_IRQHandler},
    {81, GPDMA1_Channel9_IRQHandler},
    {82, GPDMA1_Channel10_IRQHandler},
    {83, GPDMA1_Channel11_IRQHandler},
    {84, GPDMA1_Channel12_IRQHandler},
    {85, GPDMA1_Channel13_IRQHandler},
    {86, GPDMA1_Channel14_IRQHandler},
    {87, GPDMA1_Channel15_IRQHandler},
    {95, FPU_IRQHandler},
    {98, LPTIM3_IRQHandler},
    {106, UCPD1_IRQHandler},
    {110, LPTIM4_IRQHandler},
    {114, LPDMA1_Channel0_IRQHandler},
    {115, LPDMA1_Channel1_IRQHandler},
    {116, LPDMA1_Channel2_IRQHandler},
    {117, LPDMA1_Channel3_IRQHandler},
    {118, DMA2D_IRQHandler},
    {126, USART6_IRQHandler},
};

constexpr std::array<MorvikVector, kVectorCount> make_vectors() {
    std::array<MorvikVector, kVectorCount> table{};
    for (auto& entry : table) {
        entry = Default_Handler;
    }
    // Entry 0 is the initial stack pointer on the device; here it has no use.
    table[0] = nullptr;
    table[1] = Reset_Handler;
    table[2] = NMI_Handler;
    table[3] = HardFault_Handler;
    table[4] = MemManage_Handler;
    table[5] = BusFault_Handler;
    table[6] = UsageFault_Handler;
    table[7] = SecureFault_Handler;
    table[11] = vPortSVCHandler;
    table[12] = DebugMon_Handler;
    table[14] = xPortPendSVHandler;
    table[15] = SysTick_Handler;
    for (const Line& line : kLines) {
        table[kFirstIrq + line.irq] = line.handler;
    }
    return table;
}

constexpr std::array<MorvikVector, kVectorCount> kVectors = make_vectors();

// The top of SRAM: the main stack before the kernel runs, and of interrupts.
constexpr uint32_t kInitialStackPointer = 0x20270000;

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
