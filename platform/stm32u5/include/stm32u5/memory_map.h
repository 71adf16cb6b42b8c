// Base addresses of the STM32U5 memories and register blocks (non-secure aliases), and the
// addresses of the factory data words in the system area. The blocks' bases are the rows of
// chip.def.
#pragma once

#include <cstdint>

namespace stm32u5::address {

// Memories.
inline constexpr uint32_t Flash = 0x08000000;
inline constexpr uint32_t SystemMemory = 0x0BF90000; // the ROM bootloader
inline constexpr uint32_t Otp = 0x0BFA0000;          // 512 bytes of one-time-programmable data
inline constexpr uint32_t OtpSize = 512;
inline constexpr uint32_t OtpArea = Otp; // the system area's page holding OTP and IDs
inline constexpr uint32_t OtpAreaSize = 0x1000;
inline constexpr uint32_t UniqueId = 0x0BFA0700;  // 96-bit unique device ID (UID)
inline constexpr uint32_t FlashSize = 0x0BFA07A0; // flash size data word, KiB, 16 bits
// The first MiB, below flash, that the image's MPU set-up guards against null pointers.
inline constexpr uint32_t NullGuardSize = 0x100000;
inline constexpr uint32_t Sram = 0x20000000;
inline constexpr uint32_t SramSize = 0x270000; // SRAM1..SRAM5, contiguous
inline constexpr uint32_t BackupSram = 0x40036400;
inline constexpr uint32_t BackupSramSize = 2048;

// Register blocks.
#define STM32U5_PERIPHERAL(name, kind, base, size, clock) inline constexpr uint32_t name = base;
#include "stm32u5/chip.def"

inline constexpr uint32_t GpioPortStride = GPIOB - GPIOA; // GPIOA..GPIOJ, evenly spaced
inline constexpr uint32_t GpioPortCount = (GPIOJ - GPIOA) / GpioPortStride + 1;

} // namespace stm32u5::address
