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
constexpr uint32_t kLowestPriority = 15;

// The interrupt line of each id.
constexpr std::array<int, MavoHalInterruptIdMax> kIrq = {
    irq::SDMMC1,
    irq::GPDMA1_Channel0,
    irq::GPDMA1_Channel1,
    irq::GPDMA1_Channel2,
    irq::GPDMA1_Channel3,
    irq::GPDMA1_Channel4,
    irq::GPDMA1_Channel5,
    irq::GPDMA1_Channel6,
    irq::GPDMA1_Channel7,
    irq::GPDMA1_Channel8,
    irq::GPDMA1_Channel9,
    irq::GPDMA1_Channel10,
    irq::GPDMA1_Channel11,
    irq::GPDMA1_Channel12,
    irq::GPDMA1_Channel13,
    irq::GPDMA1_Channel14,
    irq::GPDMA1_Channel15,
    irq::LPDMA1_Channel0,
    irq::LPDMA1_Channel1,
    irq::LPDMA1_Channel2,
    irq::LPDMA1_Channel3,
    irq::DMA2D,
    kNoIrq, // no 2-D graphics unit on this part
    kNoIrq,
    irq::USART1,
    irq::USART2,
    irq::USART3,
    irq::USART6,
    irq::UART4,
    irq::UART5,
    irq::RCC,
    irq::LPUART1,
    irq::LPTIM1,
    irq::LPTIM2,
    irq::LPTIM3,
    irq::LPTIM4,
    irq::UCPD1,
    irq::OTG_HS,
};

// Names by exception number: the processor's exceptions, then the part's interrupt lines.
constexpr std::array<const char*, exception::VectorCount> kNames = [] {
    std::array<const char*, exception::VectorCount> names{};
#define STM32U5_EXCEPTION(number, id, name) names[number] = name;
#define STM32U5_INTERRUPT(line, name, owner) names[irq::ExceptionOffset + line] = #name;
#include "stm32u5/chip.def"
    return names;
}();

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
constexpr uint32_t kNullGuardEnd = address::NullGuardSize;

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
    scb::set_priority(exception::PendSV, encoded(kLowestPriority));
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
