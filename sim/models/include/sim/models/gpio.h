// GPIO port: modes, output types, speeds, pulls, alternate functions, output and input data.
// The input stage sees what the port drives, or what the board drives from outside, or the
// pull; level changes go to the EXTI and to whoever watches the pin.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "stm32u5/gpio.h"

namespace sim {

class GpioPort : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kPins = 16;

    GpioPort(Clock& clock, uint32_t index);

    uint32_t index() const { return index_; }
    char letter() const { return char('A' + index_); }

    // The level the input stage sees (low in analog mode, where the stage is off).
    bool level(uint32_t pin) const { return (levels_ >> pin) & 1u; }
    // Drives the pin from outside the chip; nullopt releases it to the pull.
    void drive(uint32_t pin, std::optional<bool> level);

    uint32_t mode(uint32_t pin) const {
        return (value(offsetof(stm32u5::gpio::Registers, MODER)) >> (2 * pin)) & 3u;
    }
    uint32_t pull(uint32_t pin) const {
        return (value(offsetof(stm32u5::gpio::Registers, PUPDR)) >> (2 * pin)) & 3u;
    }
    uint32_t speed(uint32_t pin) const {
        return (value(offsetof(stm32u5::gpio::Registers, OSPEEDR)) >> (2 * pin)) & 3u;
    }
    bool open_drain(uint32_t pin) const {
        return (value(offsetof(stm32u5::gpio::Registers, OTYPER)) >> pin) & 1u;
    }
    uint32_t alternate(uint32_t pin) const;

    // `sink` hears every edge of the input stage (the EXTI).
    using EdgeSink = std::function<void(uint32_t port, uint32_t pin, bool rising)>;
    void on_edge(EdgeSink sink) { edge_sinks_.push_back(std::move(sink)); }

    // What the port drives onto the pin: high, low, or nothing (input, analog, alternate
    // function, or an open-drain output that is high).
    std::optional<bool> port_drive(uint32_t pin) const;

    // Changes of what the port drives, or of the level, on the pins in `mask`, for tests.
    struct Change {
        uint64_t ns;
        uint32_t pin;
        std::optional<bool> drive;
        bool level;
    };
    void record(uint16_t mask) { recorded_ |= mask; }
    const std::vector<Change>& changes() const { return changes_; }

    // RCC reset of the port: registers to their reset values; outside drive stays.
    void reset() override;

  private:
    uint16_t compute_levels() const;
    void update_levels();

    Clock& clock_;
    uint32_t index_;
    uint16_t levels_ = 0;
    std::array<std::optional<bool>, kPins> drives_{};
    std::array<std::optional<bool>, kPins> driven_{};
    std::vector<EdgeSink> edge_sinks_;
    uint16_t recorded_ = 0;
    std::vector<Change> changes_;
};

} // namespace sim
