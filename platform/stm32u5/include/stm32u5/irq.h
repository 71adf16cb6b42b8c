// Interrupt numbers of the STM32U5 that this system uses (exception number = 16 + IRQ).
#pragma once

#include <cstdint>

namespace stm32u5::irq {

inline constexpr uint32_t ExceptionOffset = 16;
inline constexpr uint32_t Count = 132; // IRQ 0..131, exceptions up to 147

inline constexpr uint32_t TAMP = 4;
inline constexpr uint32_t RCC = 9;
inline constexpr uint32_t EXTI0 = 11;           // EXTI1..EXTI15 follow: 12..26
inline constexpr uint32_t GPDMA1_Channel0 = 29; // channels 1..7 follow: 30..36
inline constexpr uint32_t USART1 = 61;
inline constexpr uint32_t USART2 = 62;
inline constexpr uint32_t USART3 = 63;
inline constexpr uint32_t UART4 = 64;
inline constexpr uint32_t UART5 = 65;
inline constexpr uint32_t LPUART1 = 66;
inline constexpr uint32_t LPTIM1 = 67;
inline constexpr uint32_t LPTIM2 = 68;
inline constexpr uint32_t OTG_HS = 73;
inline constexpr uint32_t SDMMC1 = 78;
inline constexpr uint32_t GPDMA1_Channel8 = 80; // channels 9..15 follow: 81..87
inline constexpr uint32_t FPU = 95;
inline constexpr uint32_t LPTIM3 = 98;
inline constexpr uint32_t UCPD1 = 106;
inline constexpr uint32_t LPTIM4 = 110;
inline constexpr uint32_t LPDMA1_Channel0 = 114; // channels 1..3 follow: 115..117
inline constexpr uint32_t DMA2D = 118;
inline constexpr uint32_t USART6 = 126;

} // namespace stm32u5::irq
