// Options of the STM32U5 models: what is fitted around the chip, the factory data, timings
// from the datasheet, and faults to inject.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/parts/sd_card.h"

namespace sim {

struct FlashTimes {
    // Typical figures of the device's datasheet.
    uint32_t page_erase_us = 1500;   // one 8 KiB page
    uint32_t quad_word_us = 118;     // one 128-bit quad-word
    uint32_t burst_us = 364;         // eight quad-words written as one burst
    uint32_t option_bytes_us = 2000; // option byte programming
};

struct OscillatorTimes {
    uint32_t hse_startup_us = 2000;    // 16 MHz crystal
    uint32_t lse_startup_us = 2000000; // 32.768 kHz crystal, low drive
    uint32_t hsi_startup_us = 4;
    uint32_t hsi48_startup_us = 5;
    uint32_t msi_startup_us = 5;
    uint32_t pll_lock_us = 40;
};

struct ChipOptions {
    // What is fitted on the board.
    uint32_t hse_hz = 16'000'000; // 0: no crystal, the HSE never becomes ready
    bool lse_fitted = true;       // the 32.768 kHz crystal

    // Factory data. The flash size data word defaults to the real size in KiB; 0 and
    // 0xFFFF are the values of parts whose word was never programmed.
    std::optional<uint16_t> flash_size_word;
    // The unique ID of a device whose board folder has no factory file yet.
    std::array<uint8_t, 12> unique_id = {0x31, 0x00, 0x47, 0x00, 0x12, 0x51,
                                         0x33, 0x33, 0x36, 0x39, 0x37, 0x32};
    // Option register of a part fresh from the factory, with the PA15 pull-up enabled.
    static constexpr uint32_t kFactoryOptr = 0x1FEFF0AA;
    uint32_t factory_optr = kFactoryOptr;

    FlashTimes flash_times;
    OscillatorTimes oscillator_times;
    uint64_t rng_seed = 0x6d6f72766b; // the generator's sequence, for repeatable runs
    parts::SdCardOptions sd_card;     // the card slot

    // Faults, counted from 1 within a boot; 0 injects nothing.
    uint32_t flash_error_at = 0;          // the N-th program or erase operation fails ...
    uint32_t flash_error_flags = 1u << 3; // ... raising these status flags (PROGERR)
    uint32_t flash_stuck_busy_at = 0;     // BSY never clears after the N-th operation starts
    uint32_t rng_seed_error_at = 0;       // the N-th word raises a seed error
    uint32_t rng_clock_error_at = 0;      // the N-th word finds the RNG clock too slow ...
    uint32_t rng_clock_error_us = 100;    // ... for this long
};

} // namespace sim
