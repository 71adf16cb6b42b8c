// RNG: the random number generator. Words come from a seeded sequence, so runs repeat; DRDY
// follows the generation time; a missing or slow kernel clock shows as a clock error, and
// clock and seed errors can be injected. After a seed error the generator resets itself
// (CR.ARDIS clear) or waits for software to pulse CR.CONDRST (ARDIS set); either way SECS
// clears and words come again, while SEIS stays until software clears it. Reading DR does not
// recover it.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/board_option.h"
#include "sim/clock.h"
#include "sim/models/chip_block.h"

namespace sim {

struct RngOptions {
    uint64_t seed = 0x6d6f72766b; // the generator's sequence, for repeatable runs
    // Faults, counted from 1 within a boot; 0 injects nothing.
    uint32_t seed_error_at = 0;    // the N-th word raises a seed error
    uint32_t clock_error_at = 0;   // the N-th word finds the RNG clock too slow ...
    uint32_t clock_error_us = 100; // ... for this long
};

class Rng : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kStartupUs = 20;  // first word after RNGEN
    static constexpr uint32_t kWordUs = 1;      // each further word
    static constexpr uint32_t kRecoveryUs = 20; // the generator's own reset after a seed error

    // `kernel_hz` is the RNG kernel clock, `hclk_hz` the bus clock it must keep up with.
    Rng(Clock& clock, std::function<uint32_t()> kernel_hz, std::function<uint32_t()> hclk_hz,
        const RngOptions& options);
    ~Rng() override;

    // The board options of the generator: its sequence and its faults.
    static BoardOptionList options();

    uint32_t words_delivered() const { return delivered_; }
    void reset() override;

  private:
    bool clock_too_slow() const;
    void update_status();
    void schedule_word(uint32_t us);
    void write_cr(uint32_t old_value, uint32_t new_value);
    void recover_from_seed_error();
    uint32_t read_data();
    uint32_t next_random();

    Clock& clock_;
    std::function<uint32_t()> kernel_hz_;
    std::function<uint32_t()> hclk_hz_;
    const RngOptions& options_; // read at each word: faults can be set while it runs
    bool clock_error_done_ = false;
    uint64_t state_;
    Clock::EventId word_event_ = 0;
    uint32_t current_ = 0;
    uint32_t generated_ = 0; // words made, counting the one waiting in DR
    uint32_t delivered_ = 0;
    bool seed_error_ = false;
    Clock::EventId recovery_event_ = 0;
    uint64_t clock_error_until_ns_ = 0;
};

} // namespace sim
