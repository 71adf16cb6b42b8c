// The models of the STM32U5 on a running board, by block, for the board's wiring, the parts
// on the board and tests (Board::chip()).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stm32u5/memory_map.h"

namespace sim {
class Rcc;
class Pwr;
class FlashController;
class ICache;
class GpioPort;
class Exti;
class Syscfg;
class Rtc;
class Tamp;
class Rng;
class Sdmmc;
namespace parts {
class SdCard;
class Bq25798;
class Siwx917;
} // namespace parts
class FactoryData;
class Dbgmcu;
class Itm;
class Usart;
class Signal;

struct Chip {
    Rcc* rcc = nullptr;
    Pwr* pwr = nullptr;
    FlashController* flash = nullptr;
    ICache* icache = nullptr;
    std::array<GpioPort*, stm32u5::address::GpioPortCount> gpio{}; // A..J
    Exti* exti = nullptr;
    Syscfg* syscfg = nullptr;
    Rtc* rtc = nullptr;
    Tamp* tamp = nullptr;
    Rng* rng = nullptr;
    Sdmmc* sdmmc = nullptr;
    parts::SdCard* card = nullptr;         // null: an empty slot
    parts::Bq25798* charger = nullptr;     // on I2C1
    parts::Siwx917* coprocessor = nullptr; // null: a --serial endpoint on USART2 instead
    Dbgmcu* dbgmcu = nullptr;
    Itm* itm = nullptr;
    FactoryData* factory = nullptr;
    // USART1, USART2, USART3, UART4, UART5, USART6.
    std::array<Usart*, 6> usart{};
    // The board's lines that a trace can record, by name ("usart6.tx", "i2c1.scl", ...).
    std::vector<std::pair<std::string, Signal*>> signals;
};

// Board folder files of the chip.
inline constexpr const char* kBackupDomainFile = "backup-domain.bin";
inline constexpr const char* kResetFlagsFile = "reset-flags.bin";
inline constexpr const char* kOptionBytesFile = "option-bytes.bin";
inline constexpr const char* kFactoryDataFile = "otp.bin";

} // namespace sim
