// Base addresses of the STM32U5 memories and peripherals that this system uses (non-secure
// aliases), and the addresses of the factory data words in the system area.
#pragma once

#include <cstdint>

namespace stm32u5::address {

// Memories.
inline constexpr uint32_t Flash = 0x08000000;
inline constexpr uint32_t SystemMemory = 0x0BF90000; // the ROM bootloader
inline constexpr uint32_t Otp = 0x0BFA0000;          // 512 bytes of one-time-programmable data
inline constexpr uint32_t OtpSize = 512;
inline constexpr uint32_t UniqueId = 0x0BFA0700;  // 96-bit unique device ID (UID)
inline constexpr uint32_t FlashSize = 0x0BFA07A0; // flash size data word, KiB, 16 bits
inline constexpr uint32_t Sram = 0x20000000;
inline constexpr uint32_t BackupSram = 0x40036400;
inline constexpr uint32_t BackupSramSize = 2048;

// APB3 / AHB3 (SRD domain).
inline constexpr uint32_t SYSCFG = 0x46000400;
inline constexpr uint32_t RTC = 0x46007800;
inline constexpr uint32_t TAMP = 0x46007C00;
inline constexpr uint32_t PWR = 0x46020800;
inline constexpr uint32_t RCC = 0x46020C00;
inline constexpr uint32_t EXTI = 0x46022000;

// AHB1.
inline constexpr uint32_t FLASH_R = 0x40022000; // the flash controller's registers
inline constexpr uint32_t ICACHE = 0x40030400;

// AHB2.
inline constexpr uint32_t GPIOA = 0x42020000; // GPIOB..GPIOJ follow every 0x400
inline constexpr uint32_t GpioPortStride = 0x400;
inline constexpr uint32_t GpioPortCount = 10; // A..J
inline constexpr uint32_t RNG = 0x420C0800;

// Processor.
inline constexpr uint32_t DWT = 0xE0001000;
inline constexpr uint32_t SCS = 0xE000E000; // SysTick, NVIC, SCB, MPU, debug control block
inline constexpr uint32_t DBGMCU = 0xE0044000;

} // namespace stm32u5::address
