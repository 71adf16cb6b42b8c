// Virtual time of the simulated board, counted in core cycles.
//
// Nothing on the board uses the host's clock (except real-time pacing, which only slows the
// board down to the wall clock). Time moves forward when the image accesses the bus, spends
// cycles, or waits for an interrupt; due events then run in order of time, and in order of
// scheduling for equal times, so that the same inputs always give the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace sim {

using Cycles = uint64_t;

// What the core does while time moves, for the board's device-time report.
enum class TimeUse {
    Computation, // code runs (counted blocks, explicitly spent cycles)
    Bus,         // bus accesses
    Waiting,     // the core waits for an interrupt
};

class Clock {
  public:
    using EventId = uint64_t;
    using Callback = std::function<void()>;

    // Current time in cycles since the boot started.
    Cycles now() const { return now_; }

    // The core clock. Changing it keeps the cycle count (cycles are cycles); conversions
    // to seconds use the frequency in force at the time of the call.
    uint32_t core_hz() const { return core_hz_; }
    void set_core_hz(uint32_t hz);

    // Seconds of device time that have passed, across frequency changes.
    double seconds() const;
    // Nanoseconds of device time since the boot started.
    uint64_t nanoseconds() const;
    // Cycles that make up `ns` nanoseconds at the current core clock (at least 1).
    Cycles cycles_for_ns(uint64_t ns) const;

    // Runs `callback` at now() + `delay` (delay 0 runs at the next advance).
    EventId schedule(Cycles delay, Callback callback, std::string what = {});
    // Runs at an absolute device time in nanoseconds (timings a part keeps in real time, such
    // as a crystal's start-up); it stays at that time when the core clock changes meanwhile.
    EventId schedule_at_ns(uint64_t ns, Callback callback, std::string what = {});
    bool cancel(EventId id);
    bool pending(EventId id) const;

    // Moves time forward by `cycles`, running every event that falls due on the way.
    void advance(Cycles cycles, TimeUse use = TimeUse::Computation);
    // Moves time to the next event and runs it (and any others due at the same time).
    // Returns false when no event is scheduled.
    bool advance_to_next_event(TimeUse use = TimeUse::Waiting);
    std::optional<Cycles> next_event_time() const {
        if (events_.empty()) {
            return std::nullopt;
        }
        return events_.begin()->first.when;
    }

    // Called after time moved, before events run, with what the time was used for: the board
    // enforces its time limit and real-time pacing and keeps its device-time report here.
    void set_on_advance(std::function<void(Cycles now, TimeUse use)> hook) {
        on_advance_ = std::move(hook);
    }

    // Image code entered from inside an event (a fault the board raises there) runs as it
    // would anywhere: time it spends runs due events again while this is alive.
    class ImageInsideEvent {
      public:
        explicit ImageInsideEvent(Clock& clock) : clock_(clock), saved_(clock.running_events_) {
            clock_.running_events_ = false;
        }
        ~ImageInsideEvent() { clock_.running_events_ = saved_; }
        ImageInsideEvent(const ImageInsideEvent&) = delete;
        ImageInsideEvent& operator=(const ImageInsideEvent&) = delete;

      private:
        Clock& clock_;
        bool saved_;
    };

  private:
    void run_due_events();
    void move_to(Cycles when, TimeUse use);

    struct Key {
        Cycles when;
        EventId id;
        bool operator<(const Key& other) const {
            return when != other.when ? when < other.when : id < other.id;
        }
    };
    struct Event {
        Callback callback;
        std::string what;
        std::optional<uint64_t> at_ns; // set for events anchored in device time
    };
    void reanchor_events();

    Cycles now_ = 0;
    uint32_t core_hz_ = 4'000'000;
    // Device time at the last frequency change, so seconds() stays exact across changes.
    uint64_t ns_at_change_ = 0;
    Cycles cycles_at_change_ = 0;
    EventId next_id_ = 1;
    std::map<Key, Event> events_;
    std::map<EventId, Cycles> when_by_id_;
    std::function<void(Cycles, TimeUse)> on_advance_;
    bool running_events_ = false;
};

} // namespace sim
