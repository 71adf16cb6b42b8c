#include "hal/interrupt.h"

#include <array>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "hal/power.h"
#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "stm32u5/nvic.h"
#include "stm32u5/rcc.h"
#include "stm32u5/scb.h"
#include "stm32u5/syscfg.h"

using namespace stm32u5;

extern "C" {
MavoHalInterrupt mavo_hal_interrupt;
}

namespace {

constexpr const char* kTag = "MavoHalInterrupt";

constexpr int kNoIrq = -1;
constexpr int kPriorityBase = 10;
constexpr uint32_t kPendSvNumber = 14;
constexpr uint32_t kLowestPriority = 15;

// The interrupt line of each id.
constexpr std::array<int, MavoHalInterruptIdMax> kIrq = {
    78,                                       // SDMMC1
    29,     30,     31,  32,  33, 34, 35, 36, // GPDMA1 channels 0..7
    80,     81,     82,  83,  84, 85, 86, 87, // GPDMA1 channels 8..15
    114,    115,    116, 117,                 // LPDMA1 channels 0..3
    118,                                      // DMA2D
    kNoIrq, kNoIrq,                           // no 2-D graphics unit on this part
    61,     62,     63,  126, 64, 65,         // USART1/2/3/6, UART4/5
    9,                                        // RCC
    66,                                       // LPUART1
    67,     68,     98,  110,                 // LPTIM1..4
    106,                                      // UCPD1
    73,                                       // OTG_HS
};

// Names by exception number: the processor's exceptions, then the part's interrupt lines.
constexpr std::array<const char*, 148> kNames = {
    nullptr,
    nullptr,
    "NMI",
    "HardFault",
    "MemMgmt",
    "BusFault",
    "UsageFault",
    "SecureFault",
    nullptr,
    nullptr,
    nullptr,
    "SVC",
    "DebugMon",
    nullptr,
    "PendSV",
    "SysTick",
    "WWDG",
    "PVD_PVM",
    "RTC",
    "RTC_S",
    "TAMP",
    "RAMCFG",
    "FLASH",
    "FLASH_S",
    "GTZC",
    "RCC",
    "RCC_S",
    "EXTI0",
    "EXTI1",
    "EXTI2",
    "EXTI3",
    "EXTI4",
    "EXTI5",
    "EXTI6",
    "EXTI7",
    "EXTI8",
    "EXTI9",
    "EXTI10",
    "EXTI11",
    "EXTI12",
    "EXTI13",
    "EXTI14",
    "EXTI15",
    "IWDG",
    "SAES",
    "GPDMA1_Channel0",
    "GPDMA1_Channel1",
    "GPDMA1_Channel2",
    "GPDMA1_Channel3",
    "GPDMA1_Channel4",
    "GPDMA1_Channel5",
    "GPDMA1_Channel6",
    "GPDMA1_Channel7",
    "ADC1_2",
    "DAC1",
    "FDCAN1_IT0",
    "FDCAN1_IT1",
    "TIM1_BRK",
    "TIM1_UP",
    "TIM1_TRG_COM",
    "TIM1_CC",
    "TIM2",
    "TIM3",
    "TIM4",
    "TIM5",
    "TIM6",
    "TIM7",
    "TIM8_BRK",
    "TIM8_UP",
    "TIM8_TRG_COM",
    "TIM8_CC",
    "I2C1_EV",
    "I2C1_ER",
    "I2C2_EV",
    "I2C2_ER",
    "SPI1",
    "SPI2",
    "USART1",
    "USART2",
    "USART3",
    "UART4",
    "UART5",
    "LPUART1",
    "LPTIM1",
    "LPTIM2",
    "TIM15",
    "TIM16",
    "TIM17",
    "COMP",
    "OTG_HS",
    "CRS",
    "FMC",
    "OCTOSPI1",
    "PWR_S3WU",
    "SDMMC1",
    "SDMMC2",
    "GPDMA1_Channel8",
    "GPDMA1_Channel9",
    "GPDMA1_Channel10",
    "GPDMA1_Channel11",
    "GPDMA1_Channel12",
    "GPDMA1_Channel13",
    "GPDMA1_Channel14",
    "GPDMA1_Channel15",
    "I2C3_EV",
    "I2C3_ER",
    "SAI1",
    "SAI2",
    "TSC",
    "AES",
    "RNG",
    "FPU",
    "HASH",
    "PKA",
    "LPTIM3",
    "SPI3",
    "I2C4_ER",
    "I2C4_EV",
    "MDF1_FLT0",
    "MDF1_FLT1",
    "MDF1_FLT2",
    "MDF1_FLT3",
    "UCPD1",
    "ICACHE",
    "OTFDEC1",
    "OTFDEC2",
    "LPTIM4",
    "DCACHE1",
    "ADF1",
    "ADC4",
    "LPDMA1_Channel0",
    "LPDMA1_Channel1",
    "LPDMA1_Channel2",
    "LPDMA1_Channel3",
    "DMA2D",
    "DCMI_PSSI",
    "OCTOSPI2",
    "MDF1_FLT4",
    "MDF1_FLT5",
    "CORDIC",
    "FMAC",
    "LSECSSD",
    "USART6",
    "I2C5_ER",
    "I2C5_EV",
    "I2C6_ER",
    "I2C6_EV",
    "HSPI1",
};
static_assert(kNames[irq::ExceptionOffset + irq::USART6] != nullptr);

bool valid_priority(MavoHalInterruptPriority priority) {
    return (priority >= MavoHalInterruptPriorityLowest &&
            priority <= MavoHalInterruptPriorityHighest) ||
           priority == MavoHalInterruptPriorityKamiSama;
}

uint8_t encoded(uint32_t priority) {
    return nvic::encode_priority(scb::priority_group(), priority, 0);
}

void call_isr(MavoHalInterruptId id) {
    const MavoHalInterruptISRPair& pair = mavo_hal_interrupt.interrupts[id];
    mavo_check(pair.isr);
    pair.isr(pair.context);
}

// --- Fault diagnosis --------------------------------------------------------------------------

struct FaultBit {
    uint32_t mask;
    const char* text;
};

constexpr const char* kLazyStacking = " - lazy stacking for exception entry\r\n";
constexpr const char* kStacking = " - stacking for exception entry\r\n";
constexpr const char* kUnstacking = " - unstacking for exception return\r\n";

constexpr FaultBit kMemFaultBits[] = {
    {scb::cfsr::MLSPERR, kLazyStacking},
    {scb::cfsr::MSTKERR, kStacking},
    {scb::cfsr::MUNSTKERR, kUnstacking},
    {scb::cfsr::DACCVIOL, " - data access violation\r\n"},
    {scb::cfsr::IACCVIOL, " - instruction access violation\r\n"},
};
constexpr FaultBit kBusFaultBits[] = {
    {scb::cfsr::LSPERR, kLazyStacking},
    {scb::cfsr::STKERR, kStacking},
    {scb::cfsr::UNSTKERR, kUnstacking},
    {scb::cfsr::IMPRECISERR, " - imprecise data access\r\n"},
    {scb::cfsr::PRECISERR, " - precise data access\r\n"},
    {scb::cfsr::IBUSERR, " - instruction\r\n"},
};
constexpr FaultBit kUsageFaultBits[] = {
    {scb::cfsr::DIVBYZERO, " - division by zero\r\n"},
    {scb::cfsr::UNALIGNED, " - unaligned access\r\n"},
    {scb::cfsr::STKOF, " - stack overflow\r\n"},
    {scb::cfsr::NOCP, " - no coprocessor\r\n"},
    {scb::cfsr::INVPC, " - invalid PC\r\n"},
    {scb::cfsr::INVSTATE, " - invalid state\r\n"},
    {scb::cfsr::UNDEFINSTR, " - undefined instruction\r\n"},
};

constexpr const char* kRed = "\x1b[0;31m";
constexpr const char* kEnd = "\x1b[0m";
constexpr uint32_t kNullGuardEnd = 0x100000;

template <size_t N>
void print_bits(uint32_t cfsr, const FaultBit (&bits)[N]) {
    for (const FaultBit& bit : bits) {
        if (cfsr & bit.mask) {
            mavo_log_puts(bit.text);
        }
    }
}

void print_address(uint32_t address) {
    mavo_log_puts(" -- at 0x");
    mavo_log_puthex32(address);
    mavo_log_puts("\r\n");
}

void print_heading(const char* title) {
    mavo_log_puts("\r\n");
    mavo_log_puts(kRed);
    mavo_log_puts(title);
}

void reset_after(const char* message) {
    mavo_log_print_format(MavoLogLevelError, kTag, "%s", message);
    mavo_hal_power_reset();
}

} // namespace

extern "C" {

void mavo_hal_interrupt_init(void) {
    nvic::set_priority(irq::TAMP, encoded(0));
    nvic::enable(irq::TAMP);
    scb::set_priority(kPendSvNumber, encoded(kLowestPriority));
    nvic::set_priority(irq::FPU, encoded(kLowestPriority));
    nvic::enable(irq::FPU);
    SYSCFG().FPUIMR &= ~syscfg::fpuimr::FPU_IE;
    SCB().SHCSR |= scb::shcsr::USGFAULTENA | scb::shcsr::BUSFAULTENA | scb::shcsr::MEMFAULTENA;
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Init OK");
}

void mavo_hal_interrupt_set_isr_ex(MavoHalInterruptId id, MavoHalInterruptPriority priority,
                                   MavoHalInterruptISR isr, void* context) {
    mavo_check(uint32_t(id) < MavoHalInterruptIdMax);
    const int line = kIrq[id];
    mavo_check(line != kNoIrq);
    MavoHalInterruptISRPair& pair = mavo_hal_interrupt.interrupts[id];
    if (!isr) {
        nvic::disable(uint32_t(line));
        nvic::clear_pending(uint32_t(line));
        pair = {nullptr, nullptr};
        return;
    }
    mavo_check(valid_priority(priority));
    mavo_check(pair.isr == nullptr);
    pair.context = context;
    pair.isr = isr;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    core::dsb();
    nvic::clear_pending(uint32_t(line));
    nvic::set_priority(uint32_t(line), encoded(uint32_t(kPriorityBase - priority)));
    nvic::enable(uint32_t(line));
}

void mavo_hal_interrupt_set_isr(MavoHalInterruptId id, MavoHalInterruptISR isr, void* context) {
    const MavoHalInterruptPriority priority = mavo_kernel_is_running()
                                                  ? MavoHalInterruptPriorityNormal
                                                  : MavoHalInterruptPriorityKamiSama;
    mavo_hal_interrupt_set_isr_ex(id, priority, isr, context);
}

const char* mavo_hal_interrupt_get_name(uint8_t exception_number) {
    return exception_number < kNames.size() ? kNames[exception_number] : nullptr;
}

// --- Processor exceptions ---------------------------------------------------------------------

void NMI_Handler(void) {
    if (RCC().CIFR & rcc::cifr::HSECSSF) {
        RCC().CICR = rcc::cicr::HSECSSC;
        reset_after("HSE CSS fired: resetting system");
    }
}

void HardFault_Handler(void) {
    mavo_crash("HardFault");
}

void MemManage_Handler(void) {
    const uint32_t cfsr = SCB().CFSR;
    print_heading("Mem fault:\r\n");
    print_bits(cfsr, kMemFaultBits);
    if (cfsr & scb::cfsr::MMARVALID) {
        const uint32_t address = SCB().MMFAR;
        print_address(address);
        mavo_log_puts(address < kNullGuardEnd ? " -- NULL pointer dereference"
                                              : " -- MPU fault, possibly stack overflow");
    }
    mavo_log_puts(kEnd);
    mavo_log_puts("\r\n");
    mavo_crash("MemManage");
}

void BusFault_Handler(void) {
    const uint32_t cfsr = SCB().CFSR;
    print_heading("Bus fault:\r\n");
    print_bits(cfsr, kBusFaultBits);
    if (cfsr & scb::cfsr::BFARVALID) {
        const uint32_t address = SCB().BFAR;
        print_address(address);
        if (address == 0) {
            mavo_log_puts(" -- NULL pointer dereference");
        }
    }
    mavo_log_puts(kEnd);
    mavo_log_puts("\r\n");
    mavo_crash("BusFault");
}

void UsageFault_Handler(void) {
    const uint32_t cfsr = SCB().CFSR;
    print_heading("Usage fault\r\n");
    print_bits(cfsr, kUsageFaultBits);
    mavo_log_puts(kEnd);
    mavo_crash("UsageFault");
}

void DebugMon_Handler(void) {}

void FPU_IRQHandler(void) {
    mavo_crash("FpuFault");
}

// LSE clock security: a failed crystal resets the device; a false alarm is logged and the
// watch resumes.
void TAMP_IRQHandler(void) {
    if (!(RCC().BDCR & rcc::bdcr::LSECSSD)) {
        return;
    }
    RCC().BDCR &= ~rcc::bdcr::LSECSSON;
    if (!(RCC().BDCR & rcc::bdcr::LSERDY)) {
        reset_after("LSE CSS fired: resetting system");
    }
    mavo_log_print_format(MavoLogLevelError, kTag, "LSE CSS fired: but LSE is alive");
    RCC().BDCR |= rcc::bdcr::LSECSSON;
}

// --- Peripheral interrupt entries -------------------------------------------------------------

#define MAVO_ISR_ENTRY(handler, id)                                                                \
    void handler(void) {                                                                           \
        call_isr(id);                                                                              \
    }
MAVO_ISR_ENTRY(SDMMC1_IRQHandler, MavoHalInterruptIdSdMmc1)
MAVO_ISR_ENTRY(GPDMA1_Channel0_IRQHandler, MavoHalInterruptIdGPDMA1Channel0)
MAVO_ISR_ENTRY(GPDMA1_Channel1_IRQHandler, MavoHalInterruptIdGPDMA1Channel1)
MAVO_ISR_ENTRY(GPDMA1_Channel2_IRQHandler, MavoHalInterruptIdGPDMA1Channel2)
MAVO_ISR_ENTRY(GPDMA1_Channel3_IRQHandler, MavoHalInterruptIdGPDMA1Channel3)
MAVO_ISR_ENTRY(GPDMA1_Channel4_IRQHandler, MavoHalInterruptIdGPDMA1Channel4)
MAVO_ISR_ENTRY(GPDMA1_Channel5_IRQHandler, MavoHalInterruptIdGPDMA1Channel5)
MAVO_ISR_ENTRY(GPDMA1_Channel6_IRQHandler, MavoHalInterruptIdGPDMA1Channel6)
MAVO_ISR_ENTRY(GPDMA1_Channel7_IRQHandler, MavoHalInterruptIdGPDMA1Channel7)
MAVO_ISR_ENTRY(GPDMA1_Channel8_IRQHandler, MavoHalInterruptIdGPDMA1Channel8)
MAVO_ISR_ENTRY(GPDMA1_Channel9_IRQHandler, MavoHalInterruptIdGPDMA1Channel9)
MAVO_ISR_ENTRY(GPDMA1_Channel10_IRQHandler, MavoHalInterruptIdGPDMA1Channel10)
MAVO_ISR_ENTRY(GPDMA1_Channel11_IRQHandler, MavoHalInterruptIdGPDMA1Channel11)
MAVO_ISR_ENTRY(GPDMA1_Channel12_IRQHandler, MavoHalInterruptIdGPDMA1Channel12)
MAVO_ISR_ENTRY(GPDMA1_Channel13_IRQHandler, MavoHalInterruptIdGPDMA1Channel13)
MAVO_ISR_ENTRY(GPDMA1_Channel14_IRQHandler, MavoHalInterruptIdGPDMA1Channel14)
MAVO_ISR_ENTRY(GPDMA1_Channel15_IRQHandler, MavoHalInterruptIdGPDMA1Channel15)
MAVO_ISR_ENTRY(LPDMA1_Channel0_IRQHandler, MavoHalInterruptIdLPDMA1Channel0)
MAVO_ISR_ENTRY(LPDMA1_Channel1_IRQHandler, MavoHalInterruptIdLPDMA1Channel1)
MAVO_ISR_ENTRY(LPDMA1_Channel2_IRQHandler, MavoHalInterruptIdLPDMA1Channel2)
MAVO_ISR_ENTRY(LPDMA1_Channel3_IRQHandler, MavoHalInterruptIdLPDMA1Channel3)
MAVO_ISR_ENTRY(DMA2D_IRQHandler, MavoHalInterruptIdDMA2D)
MAVO_ISR_ENTRY(USART1_IRQHandler, MavoHalInterruptIdUsart1)
MAVO_ISR_ENTRY(USART2_IRQHandler, MavoHalInterruptIdUsart2)
MAVO_ISR_ENTRY(USART3_IRQHandler, MavoHalInterruptIdUsart3)
MAVO_ISR_ENTRY(USART6_IRQHandler, MavoHalInterruptIdUsart6)
MAVO_ISR_ENTRY(UART4_IRQHandler, MavoHalInterruptIdUart4)
MAVO_ISR_ENTRY(UART5_IRQHandler, MavoHalInterruptIdUart5)
MAVO_ISR_ENTRY(RCC_IRQHandler, MavoHalInterruptIdRcc)
MAVO_ISR_ENTRY(LPUART1_IRQHandler, MavoHalInterruptIdLPUART1)
MAVO_ISR_ENTRY(LPTIM1_IRQHandler, MavoHalInterruptIdLPTIM1)
MAVO_ISR_ENTRY(LPTIM2_IRQHandler, MavoHalInterruptIdLPTIM2)
MAVO_ISR_ENTRY(LPTIM3_IRQHandler, MavoHalInterruptIdLPTIM3)
MAVO_ISR_ENTRY(LPTIM4_IRQHandler, MavoHalInterruptIdLPTIM4)
MAVO_ISR_ENTRY(UCPD1_IRQHandler, MavoHalInterruptIdUCPD1)
MAVO_ISR_ENTRY(OTG_HS_IRQHandler, MavoHalInterruptIdUSBHS)
}
