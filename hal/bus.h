// Peripheral clock gating and resets: one id per peripheral, in the order of the RCC's bus
// registers, each with its bit in its enable/reset register pair.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalBusAHB1_GRP1,
    MavoHalBusGPDMA1,
    MavoHalBusCORDIC,
    MavoHalBusFMAC,
    MavoHalBusMDF1,
    MavoHalBusFLASH,
    MavoHalBusCRC,
    MavoHalBusTSC,
    MavoHalBusRAMCFG,
    MavoHalBusDMA2D,
    MavoHalBusGTZC1,
    MavoHalBusBKPSRAM,
    MavoHalBusDCACHE1,
    MavoHalBusSRAM1,

    MavoHalBusAHB2_GRP1,
    MavoHalBusGPIOA,
    MavoHalBusGPIOB,
    MavoHalBusGPIOC,
    MavoHalBusGPIOD,
    MavoHalBusGPIOE,
    MavoHalBusGPIOF,
    MavoHalBusGPIOG,
    MavoHalBusGPIOH,
    MavoHalBusGPIOI,
    MavoHalBusGPIOJ,
    MavoHalBusADC12,
    MavoHalBusDCMI_PSSI,
    MavoHalBusOTG,
    MavoHalBusOTGHSPHY,
    MavoHalBusAES,
    MavoHalBusHASH,
    MavoHalBusRNG,
    MavoHalBusPKA,
    MavoHalBusOCTOSPIM,
    MavoHalBusOTFDEC1,
    MavoHalBusSDMMC1,
    MavoHalBusSDMMC2,
    MavoHalBusSRAM2,
    MavoHalBusSRAM3,

    MavoHalBusAHB2_GRP2,
    MavoHalBusFSMC,
    MavoHalBusOCTOSPI1,
    MavoHalBusOCTOSPI2,
    MavoHalBusHSPI1,
    MavoHalBusSRAM5,

    MavoHalBusAHB3_GRP1,
    MavoHalBusLPGPIO1,
    MavoHalBusPWR,
    MavoHalBusADC4,
    MavoHalBusDAC1,
    MavoHalBusLPDMA1,
    MavoHalBusADF1,
    MavoHalBusGTZC2,
    MavoHalBusSRAM4,

    MavoHalBusAPB1_GRP1,
    MavoHalBusTIM2,
    MavoHalBusTIM3,
    MavoHalBusTIM4,
    MavoHalBusTIM5,
    MavoHalBusTIM6,
    MavoHalBusTIM7,
    MavoHalBusWWDG,
    MavoHalBusSPI2,
    MavoHalBusUSART2,
    MavoHalBusUSART3,
    MavoHalBusUART4,
    MavoHalBusUART5,
    MavoHalBusI2C1,
    MavoHalBusI2C2,
    MavoHalBusCRS,
    MavoHalBusUSART6,

    MavoHalBusAPB1_GRP2,
    MavoHalBusI2C4,
    MavoHalBusLPTIM2,
    MavoHalBusI2C5,
    MavoHalBusI2C6,
    MavoHalBusFDCAN1,
    MavoHalBusUCPD1,

    MavoHalBusAPB2_GRP1,
    MavoHalBusTIM1,
    MavoHalBusSPI1,
    MavoHalBusTIM8,
    MavoHalBusUSART1,
    MavoHalBusTIM15,
    MavoHalBusTIM16,
    MavoHalBusTIM17,
    MavoHalBusSAI1,
    MavoHalBusSAI2,

    MavoHalBusAPB3_GRP1,
    MavoHalBusSYSCFG,
    MavoHalBusSPI3,
    MavoHalBusLPUART1,
    MavoHalBusI2C3,
    MavoHalBusLPTIM1,
    MavoHalBusLPTIM3,
    MavoHalBusLPTIM4,
    MavoHalBusOPAMP,
    MavoHalBusCOMP,
    MavoHalBusVREF,
    MavoHalBusRTCAPB,

    MavoHalBusMAX,
} MavoHalBus;

// Before the kernel: every APB peripheral held in reset with its clock gated, so that each
// driver enables what it uses. AHB peripherals are left as they are.
void mavo_hal_bus_init_early(void);
void mavo_hal_bus_deinit_early(void);

// Each checks `bus` and works inside a critical section. On an APB peripheral, enabling one
// that is enabled, or resetting or disabling one that is not, is a check failure.
void mavo_hal_bus_enable(MavoHalBus bus);
void mavo_hal_bus_reset(MavoHalBus bus);
void mavo_hal_bus_disable(MavoHalBus bus);

#ifdef __cplusplus
}
#endif
