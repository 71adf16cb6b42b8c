#include "sim/clock.h"

#include <stdexcept>

namespace sim {

void Clock::set_core_hz(uint32_t hz) {
    if (hz == 0) {
        throw std::logic_error("core clock of 0 Hz");
    }
    ns_at_change_ = nanoseconds();
    cycles_at_change_ = now_;
    core_hz_ = hz;
    reanchor_events();
}

// Events anchored in device time move to the cycle that time now falls on.
void Clock::reanchor_events() {
    const uint64_t current = nanoseconds();
    std::map<Key, Event> moved;
    for (auto it = events_.begin(); it != events_.end();) {
        if (!it->second.at_ns) {
            ++it;
            continue;
        }
        const uint64_t ns = *it->second.at_ns;
        const Cycles when = now_ + (ns <= current ? 0 : cycles_for_ns(ns - current));
        const EventId id = it->first.id;
        moved.emplace(Key{when, id}, std::move(it->second));
        when_by_id_[id] = when;
        it = events_.erase(it);
    }
    events_.merge(moved);
}

uint64_t Clock::nanoseconds() const {
    const uint64_t cycles = now_ - cycles_at_change_;
    // Split to keep the product inside 64 bits for long runs.
    const uint64_t whole = cycles / core_hz_;
    const uint64_t rest = cycles % core_hz_;
    return ns_at_change_ + whole * 1'000'000'000ull + rest * 1'000'000'000ull / core_hz_;
}

double Clock::seconds() const {
    return double(nanoseconds()) / 1e9;
}

Cycles Clock::cycles_for_ns(uint64_t ns) const {
    const Cycles cycles =
        (ns / 1000) * core_hz_ / 1'000'000 + (ns % 1000) * core_hz_ / 1'000'000'000;
    return cycles == 0 ? 1 : cycles;
}

Clock::EventId Clock::schedule(Cycles delay, Callback callback, std::string what) {
    const EventId id = next_id_++;
    const Cycles when = now_ + delay;
    events_.emplace(Key{when, id}, Event{std::move(callback), std::move(what)});
    when_by_id_.emplace(id, when);
    return id;
}

Clock::EventId Clock::schedule_at_ns(uint64_t ns, Callback callback, std::string what) {
    const uint64_t current = nanoseconds();
    const Cycles delay = ns <= current ? 0 : cycles_for_ns(ns - current);
    const EventId id = schedule(delay, std::move(callback), std::move(what));
    events_.find(Key{when_by_id_.at(id), id})->second.at_ns = ns;
    return id;
}

bool Clock::cancel(EventId id) {
    auto found = when_by_id_.find(id);
    if (found == when_by_id_.end()) {
        return false;
    }
    events_.erase(Key{found->second, id});
    when_by_id_.erase(found);
    return true;
}

bool Clock::pending(EventId id) const {
    return when_by_id_.count(id) != 0;
}

void Clock::move_to(Cycles when, TimeUse use) {
    if (when > now_) {
        now_ = when;
        if (on_advance_) {
            on_advance_(now_, use);
        }
    }
}

void Clock::run_due_events() {
    // An event may schedule more events, even due ones; they run in the same pass. Nested
    // advances from inside an event (a model that spends time) only move the clock.
    if (running_events_) {
        return;
    }
    running_events_ = true;
    while (!events_.empty() && events_.begin()->first.when <= now_) {
        auto first = events_.begin();
        Callback callback = std::move(first->second.callback);
        when_by_id_.erase(first->first.id);
        events_.erase(first);
        callback();
    }
    running_events_ = false;
}

void Clock::advance(Cycles cycles, TimeUse use) {
    const Cycles target = now_ + cycles;
    // Stop at every event on the way, so an event sees the time it was due at.
    while (!events_.empty() && events_.begin()->first.when <= target && !running_events_) {
        move_to(events_.begin()->first.when, use);
        run_due_events();
    }
    move_to(target, use);
    run_due_events();
}

bool Clock::advance_to_next_event(TimeUse use) {
    if (events_.empty()) {
        return false;
    }
    move_to(events_.begin()->first.when, use);
    run_due_events();
    return true;
}

} // namespace sim
