// A digital line of the board (a UART's TX, I2C's SCL, SPI's SCK, ...) as its levels over
// device time. Models drive it from their own bit timing, possibly ahead of time (a UART
// frame is put on the line when its start bit begins); receivers sample it at their own rate,
// and a trace records every transition.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Signal {
  public:
    explicit Signal(std::string name, bool idle_level = true);

    const std::string& name() const { return name_; }
    // The level at device time `ns`.
    bool level_at(uint64_t ns) const;
    // The line goes to `level` at `ns` (not before the last transition already driven).
    void drive(uint64_t ns, bool level);
    // The first transition at or after `from_ns` that goes to `level`, if driven yet.
    std::optional<uint64_t> next_edge(uint64_t from_ns, bool level) const;
    // The time of the last transition driven (0 when none).
    uint64_t last_change_ns() const { return transitions_.empty() ? 0 : transitions_.back().ns; }

    // Called after every drive (receivers look for new start bits).
    void on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }
    // Every transition, in the order driven (the trace).
    void on_transition(std::function<void(uint64_t ns, bool level)> recorder) {
        recorders_.push_back(std::move(recorder));
    }

    // Forgets transitions before `ns` that no receiver needs any longer.
    void forget_before(uint64_t ns);

  private:
    struct Transition {
        uint64_t ns;
        bool level;
    };
    std::string name_;
    bool base_level_; // the level before the first transition kept
    std::deque<Transition> transitions_;
    std::vector<std::function<void()>> listeners_;
    std::vector<std::function<void(uint64_t, bool)>> recorders_;
};

// A trace of chosen lines as a Value Change Dump (IEEE 1364) on the device-time axis, with a
// resolution of 1 ns, as logic-analyser viewers (PulseView, GTKWave) read it. Transitions are
// collected and written in time order when the trace is saved.
class VcdTrace {
  public:
    // Records `signal` under its name; `scope` groups lines of one part ("usart6", "i2c1").
    void add(Signal& signal, const std::string& scope, const std::string& line);
    bool empty() const { return lines_.empty(); }
    // The whole trace as VCD text, closed by a last timestamp at `end_ns` (when later than
    // the last change) so that a viewer gives the last levels their length.
    std::string text(uint64_t end_ns = 0) const;

  private:
    struct Line {
        std::string scope;
        std::string name;
        bool initial;
    };
    struct Change {
        uint64_t ns;
        uint32_t line;
        bool level;
    };
    std::vector<Line> lines_;
    std::vector<Change> changes_;
};

} // namespace sim
