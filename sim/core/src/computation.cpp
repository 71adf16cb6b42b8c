#include "sim/computation.h"

#include "sim/cpu.h"

namespace sim {

namespace {
constexpr uint64_t kNever = ~uint64_t(0);
} // namespace

Computation::Computation(Clock& clock, Cpu& cpu) : clock_(clock), cpu_(cpu) {}

void Computation::set_enabled(bool enabled) {
    charge();
    enabled_ = enabled;
    armed_blocks_ = ~uint64_t(0); // arm again whatever else stayed
    arm();
}

void Computation::charge() {
    const uint64_t counted = meter_.blocks - charged_blocks_;
    charged_blocks_ = meter_.blocks;
    if (enabled_ && counted != 0) {
        const uint64_t millicycles = counted * millicycles_per_block_ + millicycles_left_;
        millicycles_left_ = millicycles % 1000;
        const uint64_t cycles = millicycles / 1000;
        // Spent in steps no larger than the core's: an interrupt that falls due preempts.
        for (uint64_t left = cycles; left != 0;) {
            const auto step = uint32_t(left < 0xFFFFFFFFu ? left : 0xFFFFFFFFu);
            cpu_.spend_cycles(step);
            left -= step;
        }
    }
    arm();
}

void Computation::arm() {
    const auto next = clock_.next_event_time();
    const Cycles now = clock_.now();
    // Most calls from the image change none of what the count depends on.
    if (next == armed_for_next_ && now == armed_at_ && charged_blocks_ == armed_blocks_) {
        return;
    }
    armed_for_next_ = next;
    armed_at_ = now;
    armed_blocks_ = charged_blocks_;
    if (!enabled_ || !next) {
        meter_.due = kNever;
        return;
    }
    const Cycles gap = *next > now ? *next - now : 0;
    const uint64_t needed = gap * 1000 > millicycles_left_ ? gap * 1000 - millicycles_left_ : 0;
    const uint64_t blocks = (needed + millicycles_per_block_ - 1) / millicycles_per_block_;
    meter_.due = charged_blocks_ + (blocks != 0 ? blocks : 1);
}

} // namespace sim
