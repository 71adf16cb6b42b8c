/*
 * Simulates a random number generator whose words arrive through timed events on the simulation
 * clock. Setting RNGEN schedules the first word; DRDY rises when it is ready, and reading DR hands
 * it out and schedules the next, so the reader sets the pace. At most one word event is pending,
 * with its id in word_event_. Errors can be injected at a chosen word number: a clock error passes
 * with time, while a seed error ends by the recovery timer or when CONDRST is released.
 */
#include "sim/models/rng.h"

#include <cstddef>

#include "stm32u5/rng.h"

namespace sim {

namespace {
using R = stm32u5::rng::Registers;
namespace cr = stm32u5::rng::cr;
namespace sr = stm32u5::rng::sr;
// Serves both as the writable mask of SR and in its write handler, so the two must name the same
// bits.
constexpr uint32_t kInterruptFlags = sr::CEIS | sr::SEIS;
} // namespace

Rng::Rng(Clock& clock, std::function<uint32_t()> kernel_hz, std::function<uint32_t()> hclk_hz,
         const RngOptions& options)
    : ChipBlock("RNG", kSize), clock_(clock), kernel_hz_(std::move(kernel_hz)),
      hclk_hz_(std::move(hclk_hz)), options_(options), state_(options.seed) {
    add({.name = "CR",
         .offset = offsetof(R, CR),
         .reset_value = 0x00800D00,
         .on_write = [this](uint32_t o, uint32_t n) { write_cr(o, n); }});
    // CEIS and SEIS clear when written with 0; the other bits are read-only.
    add({.name = "SR",
         .offset = offsetof(R, SR),
         .writable = kInterruptFlags,
         .on_read =
             [this](uint32_t) {
                 // CECS follows the clocks, which can change without any register access, so it is
                 // worked out again at the moment of the read.
                 update_status();
                 return value(offsetof(R, SR));
             },
         .on_write =
             [this](uint32_t o, uint32_t n) {
                 // The result starts from the old value, so writing 1 can never set a flag. With
                 // both flags set, a write that has CEIS 0 and SEIS 1 clears CEIS and keeps SEIS.
                 reg(offsetof(R, SR)).value = o & ~(kInterruptFlags & ~n);
             }});
    add({.name = "DR", .offset = offsetof(R, DR), .writable = 0, .on_read = [this](uint32_t) {
             return read_data();
         }});
    add({.name = "HTCR", .offset = offsetof(R, HTCR), .reset_value = 0x000072AC});
}

// The pending callbacks hold this object's address, so they must not outlive it.
Rng::~Rng() {
    for (Clock::EventId event : {word_event_, recovery_event_}) {
        if (event) {
            clock_.cancel(event);
        }
    }
}

void Rng::write_cr(uint32_t old_value, uint32_t new_value) {
    // Releasing CONDRST ends the conditioning reset: a seed error is gone, and generation
    // starts over.
    if ((old_value & cr::CONDRST) && !(new_value & cr::CONDRST)) {
        recover_from_seed_error();
        return;
    }
    // Only the rising edge of RNGEN starts generation; writing CR again with RNGEN still set
    // leaves the pending word alone. With CONDRST set nothing starts here, as the release of
    // CONDRST does it.
    if ((new_value & cr::RNGEN) && !(old_value & cr::RNGEN) && !(new_value & cr::CONDRST)) {
        schedule_word(kStartupUs);
    } else if (!(new_value & cr::RNGEN)) {
        // Switching off drops both the word in the making and a finished word that nobody read.
        if (word_event_) {
            clock_.cancel(word_event_);
            word_event_ = 0;
        }
        reg(offsetof(R, SR)).value &= ~sr::DRDY;
    }
}

// Reached from the recovery timer and from the release of CONDRST. Cancelling the timer keeps a
// manual recovery from being followed by a second one, which would restart generation again. SEIS
// stays set until it is written with 0.
void Rng::recover_from_seed_error() {
    if (recovery_event_) {
        clock_.cancel(recovery_event_);
        recovery_event_ = 0;
    }
    seed_error_ = false;
    reg(offsetof(R, SR)).value &= ~(sr::SECS | sr::DRDY);
    if (value(offsetof(R, CR)) & cr::RNGEN) {
        schedule_word(kStartupUs);
    }
}

// The random state and the word counters are kept, so a reset continues the sequence instead of
// replaying it.
void Rng::reset() {
    RegisterBlock::reset();
    for (Clock::EventId* event : {&word_event_, &recovery_event_}) {
        if (*event) {
            clock_.cancel(*event);
            *event = 0;
        }
    }
    seed_error_ = false;
}

// The kernel clock must reach 1/32 of HCLK: with HCLK at 160 MHz, 5 MHz is just enough. The
// product is taken in 64 bits because it would overflow 32 bits above about 134 MHz. A missing
// kernel clock source counts as stopped. An injected clock error holds until its end time.
bool Rng::clock_too_slow() const {
    const uint32_t kernel = kernel_hz_ ? kernel_hz_() : 0;
    const uint32_t hclk = hclk_hz_ ? hclk_hz_() : 0;
    return kernel == 0 || uint64_t(kernel) * 32 < hclk ||
           clock_.nanoseconds() < clock_error_until_ns_;
}

void Rng::update_status() {
    uint32_t& status = reg(offsetof(R, SR)).value;
    const bool detect = !(value(offsetof(R, CR)) & cr::CED);
    if (detect && clock_too_slow()) {
        // CECS drops again once the clock is good, but CEIS is latched and needs a write to clear.
        status |= sr::CECS | sr::CEIS;
    } else {
        status &= ~sr::CECS;
    }
}

// Replaces a word event that is still pending, so two words never run side by side.
void Rng::schedule_word(uint32_t us) {
    if (word_event_) {
        clock_.cancel(word_event_);
    }
    word_event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + uint64_t(us) * 1000,
        [this] {
            // Zeroed first, because the id is spent and schedule_word() below would otherwise
            // cancel it.
            word_event_ = 0;
            uint32_t& status = reg(offsetof(R, SR)).value;
            if (!(value(offsetof(R, CR)) & cr::RNGEN) || seed_error_) {
                return;
            }
            if (clock_too_slow()) {
                // Nothing is generated without a proper clock; try again later.
                status |= sr::CECS | sr::CEIS;
                schedule_word(kWordUs);
                return;
            }
            const uint32_t number = ++generated_;
            // The count is put back so that the same word is tried again. With clock_error_at 3,
            // the third word takes the count to 3 and back to 2; tries within the error time stop
            // at the clock check above, and the first one after it counts 3 again.
            // clock_error_done_ lets that one pass.
            if (number == options_.clock_error_at && !clock_error_done_) {
                clock_error_until_ns_ =
                    clock_.nanoseconds() + uint64_t(options_.clock_error_us) * 1000;
                status |= sr::CECS | sr::CEIS;
                --generated_;
                clock_error_done_ = true;
                schedule_word(kWordUs);
                return;
            }
            // No further word is scheduled from here. With ARDIS set there is no recovery timer
            // either, and generation waits for CONDRST to be released.
            if (number == options_.seed_error_at) {
                seed_error_ = true;
                status = (status & ~sr::DRDY) | sr::SECS | sr::SEIS;
                if (!(value(offsetof(R, CR)) & cr::ARDIS)) {
                    recovery_event_ = clock_.schedule_at_ns(
                        clock_.nanoseconds() + uint64_t(kRecoveryUs) * 1000,
                        [this] {
                            recovery_event_ = 0;
                            recover_from_seed_error();
                        },
                        "RNG seed error recovery");
                }
                return;
            }
            current_ = next_random();
            status |= sr::DRDY;
        },
        "RNG word");
}

// A word can be read once: DRDY falls with the read and the next word is ordered then. Reading too
// early, or during a seed error, gives 0 and orders nothing.
uint32_t Rng::read_data() {
    uint32_t& status = reg(offsetof(R, SR)).value;
    if (seed_error_) {
        return 0;
    }
    if (!(status & sr::DRDY)) {
        return 0;
    }
    status &= ~sr::DRDY;
    ++delivered_;
    if (value(offsetof(R, CR)) & cr::RNGEN) {
        schedule_word(kWordUs);
    }
    return current_;
}

uint32_t Rng::next_random() {
    // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t(z ^ (z >> 31));
}

BoardOptionList Rng::options() {
    using Group = BoardOption::Group;
    return {
        number_option<RngOptions>("--rng-seed", "N", "the random generator's sequence", Group::Part,
                                  UINT64_MAX, [](RngOptions& o, uint64_t v) { o.seed = v; }),
        number_option<RngOptions>(
            "--rng-seed-error-at", "N", "the N-th random word meets a seed error", Group::Fault,
            UINT32_MAX, [](RngOptions& o, uint64_t v) { o.seed_error_at = uint32_t(v); }),
        number_option<RngOptions>(
            "--rng-clock-error-at", "N",
            "the N-th random word finds the generator's clock too slow", Group::Fault, UINT32_MAX,
            [](RngOptions& o, uint64_t v) { o.clock_error_at = uint32_t(v); }),
    };
}

} // namespace sim
