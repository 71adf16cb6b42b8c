// The interrupt registry of the peripherals that drivers use, the fixed priority scheme, the
// processor fault handlers with their diagnosis, and the interrupt name table.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalInterruptIdSdMmc1 = 0,
    MavoHalInterruptIdGPDMA1Channel0 = 1,
    MavoHalInterruptIdGPDMA1Channel1,
    MavoHalInterruptIdGPDMA1Channel2,
    MavoHalInterruptIdGPDMA1Channel3,
    MavoHalInterruptIdGPDMA1Channel4,
    MavoHalInterruptIdGPDMA1Channel5,
    MavoHalInterruptIdGPDMA1Channel6,
    MavoHalInterruptIdGPDMA1Channel7,
    MavoHalInterruptIdGPDMA1Channel8,
    MavoHalInterruptIdGPDMA1Channel9,
    MavoHalInterruptIdGPDMA1Channel10,
    MavoHalInterruptIdGPDMA1Channel11,
    MavoHalInterruptIdGPDMA1Channel12,
    MavoHalInterruptIdGPDMA1Channel13,
    MavoHalInterruptIdGPDMA1Channel14,
    MavoHalInterruptIdGPDMA1Channel15,
    MavoHalInterruptIdLPDMA1Channel0 = 17,
    MavoHalInterruptIdLPDMA1Channel1,
    MavoHalInterruptIdLPDMA1Channel2,
    MavoHalInterruptIdLPDMA1Channel3,
    MavoHalInterruptIdDMA2D = 21,
    MavoHalInterruptIdGPU2D = 22,
    MavoHalInterruptIdGPU2DError = 23,
    MavoHalInterruptIdUsart1 = 24,
    MavoHalInterruptIdUsart2 = 25,
    MavoHalInterruptIdUsart3 = 26,
    MavoHalInterruptIdUsart6 = 27,
    MavoHalInterruptIdUart4 = 28,
    MavoHalInterruptIdUart5 = 29,
    MavoHalInterruptIdRcc = 30,
    MavoHalInterruptIdLPUART1 = 31,
    MavoHalInterruptIdLPTIM1 = 32,
    MavoHalInterruptIdLPTIM2 = 33,
    MavoHalInterruptIdLPTIM3 = 34,
    MavoHalInterruptIdLPTIM4 = 35,
    MavoHalInterruptIdUCPD1 = 36,
    MavoHalInterruptIdUSBHS = 37,
    MavoHalInterruptIdMax = 38,
} MavoHalInterruptId;

// The processor priority is 10 - value (4 bits, smaller is more urgent). The kernel masks 5
// and above in its critical sections, so every level but KamiSama may use the
// interrupt-safe kernel calls.
typedef enum {
    MavoHalInterruptPriorityLowest = -3,
    MavoHalInterruptPriorityLower = -2,
    MavoHalInterruptPriorityLow = -1,
    MavoHalInterruptPriorityNormal = 0,
    MavoHalInterruptPriorityHigh = 1,
    MavoHalInterruptPriorityHigher = 2,
    MavoHalInterruptPriorityHighest = 3,
    MavoHalInterruptPriorityKamiSama = 6,
} MavoHalInterruptPriority;

typedef void (*MavoHalInterruptISR)(void* context);

typedef struct {
    MavoHalInterruptISR isr;
    void* context;
} MavoHalInterruptISRPair;

typedef struct {
    MavoHalInterruptISRPair interrupts[MavoHalInterruptIdMax];
    uint32_t counter; // time spent in interrupts; not kept in this system
} MavoHalInterrupt;

extern MavoHalInterrupt mavo_hal_interrupt;

void mavo_hal_interrupt_init(void);
// Installs `isr` (non-null) or removes the routine (null). Installing over an installed
// routine is a check failure: remove it first.
void mavo_hal_interrupt_set_isr_ex(MavoHalInterruptId id, MavoHalInterruptPriority priority,
                                   MavoHalInterruptISR isr, void* context);
// As set_isr_ex at priority Normal once the kernel runs, KamiSama before.
void mavo_hal_interrupt_set_isr(MavoHalInterruptId id, MavoHalInterruptISR isr, void* context);
// The name of exception `exception_number` (16 + IRQ for interrupts), or null.
const char* mavo_hal_interrupt_get_name(uint8_t exception_number);

#ifdef __cplusplus
}
#endif
