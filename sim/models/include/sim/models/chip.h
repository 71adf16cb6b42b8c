// The STM32U5 peripheral models and the chips on the board around it.
#pragma once

#include <array>
#include <cstdint>

namespace sim {
class Board;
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
class CardImage;
} // namespace parts
class FactoryData;
class ChipBlock;
struct ChipOptions;

// Builds every peripheral and chip model and attaches it to the board's bus. Called once per
// boot, after memory and the core exist and before the image starts. Throws
// BoardFolder::Refused for a damaged state file.
void build_chip_models(Board& board);

// The models of the running board, for the board's own wiring and for tests (from
// BoardOptions::configure).
struct Chip {
    Rcc* rcc = nullptr;
    Pwr* pwr = nullptr;
    FlashController* flash = nullptr;
    ICache* icache = nullptr;
    std::array<GpioPort*, 10> gpio{}; // A..J
    Exti* exti = nullptr;
    Syscfg* syscfg = nullptr;
    Rtc* rtc = nullptr;
    Tamp* tamp = nullptr;
    Rng* rng = nullptr;
    Sdmmc* sdmmc = nullptr;
    parts::SdCard* card = nullptr; // null: an empty slot
    ChipBlock* dbgmcu = nullptr;
    FactoryData* factory = nullptr;
};
Chip& chip(Board& board);
// The options the models read while the board runs (a copy of BoardOptions::chip): a test may
// set faults in them from BoardOptions::configure.
ChipOptions& chip_options(Board& board);

// Board folder files of the chip.
inline constexpr const char* kBackupDomainFile = "backup-domain.bin";
inline constexpr const char* kOptionBytesFile = "option-bytes.bin";
inline constexpr const char* kFactoryDataFile = "otp.bin";

} // namespace sim
