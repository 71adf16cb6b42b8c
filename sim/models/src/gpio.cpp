/*
 * Simulates one GPIO port, deriving the level of each pin from the registers and from whatever
 * drives the pin from outside. Writes that can affect a level, resets and outside changes all lead
 * to update_levels(), which recomputes the port, records changes on watched pins and reports level
 * changes to the edge sinks. IDR returns the levels from the latest such update.
 */
#include "sim/models/gpio.h"

#include <cstddef>

#include "stm32u5/gpio.h"

namespace sim {

namespace {

using R = stm32u5::gpio::Registers;
namespace g = stm32u5::gpio;

struct PortReset {
    uint32_t moder;
    uint32_t ospeedr;
    uint32_t pupdr;
};

// Ports A and B come out of reset with the debug pins in their alternate functions.
PortReset reset_values(uint32_t index) {
    switch (index) {
    case 0:
        // Two bits per pin: the top byte 0xAB is 10 10 10 11, so pins 15, 14 and 13 start in
        // alternate function and the others in analog mode.
        return {0xABFFFFFF, 0x0C000000, 0x64000000};
    case 1:
        // Here the pairs equal to 10 belong to pins 3 and 4.
        return {0xFFFFFEBF, 0x000000C0, 0x00000100};
    default:
        return {0xFFFFFFFF, 0, 0};
    }
}

} // namespace

GpioPort::GpioPort(Clock& clock, uint32_t index)
    : ChipBlock(std::string("GPIO") + char('A' + index), kSize), clock_(clock), index_(index) {
    const PortReset r = reset_values(index);
    auto changed = [this](uint32_t, uint32_t) { update_levels(); };
    add({.name = "MODER",
         .offset = offsetof(R, MODER),
         .reset_value = r.moder,
         .on_write = changed});
    add({.name = "OTYPER", .offset = offsetof(R, OTYPER), .writable = 0xFFFF, .on_write = changed});
    add({.name = "OSPEEDR", .offset = offsetof(R, OSPEEDR), .reset_value = r.ospeedr});
    add({.name = "PUPDR",
         .offset = offsetof(R, PUPDR),
         .reset_value = r.pupdr,
         .on_write = changed});
    add({.name = "IDR", .offset = offsetof(R, IDR), .writable = 0, .on_read = [this](uint32_t) {
             return uint32_t(levels_);
         }});
    add({.name = "ODR", .offset = offsetof(R, ODR), .writable = 0xFFFF, .on_write = changed});
    // BSRR and BRR act on ODR and read as 0; a set wins over a reset in the same write.
    add({.name = "BSRR", .offset = offsetof(R, BSRR), .on_write = [this](uint32_t, uint32_t n) {
             uint32_t& odr = reg(offsetof(R, ODR)).value;
             odr = (odr & ~(n >> 16)) | (n & 0xFFFF);
             reg(offsetof(R, BSRR)).value = 0;
             // Changing ODR through reg() does not run its write handler, so the levels must be
             // updated here.
             update_levels();
         }});
    add({.name = "LCKR", .offset = offsetof(R, LCKR), .writable = 0x1FFFF});
    add({.name = "AFRL", .offset = offsetof(R, AFR)});
    add({.name = "AFRH", .offset = offsetof(R, AFR) + 4});
    add({.name = "BRR", .offset = offsetof(R, BRR), .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, ODR)).value &= ~(n & 0xFFFF);
             reg(offsetof(R, BRR)).value = 0;
             update_levels();
         }});
    add({.name = "HSLVR", .offset = offsetof(R, HSLVR), .writable = 0xFFFF});
    add({.name = "SECCFGR", .offset = offsetof(R, SECCFGR), .writable = 0xFFFF});
    // Set directly and not through update_levels(), so construction records no change and calls no
    // sink.
    levels_ = compute_levels();
    for (uint32_t pin = 0; pin < kPins; ++pin) {
        drives_[pin] = port_drive(pin);
    }
}

uint32_t GpioPort::alternate(uint32_t pin) const {
    // Four bits per pin, eight pins per register: pin 10 is in AFRH at bit 8.
    const uint32_t afr = value(uint32_t(offsetof(R, AFR)) + 4 * (pin / 8));
    return (afr >> (4 * (pin % 8))) & 0xFu;
}

uint16_t GpioPort::compute_levels() const {
    const uint32_t odr = value(offsetof(R, ODR));
    uint16_t levels = 0;
    for (uint32_t pin = 0; pin < kPins; ++pin) {
        const uint32_t m = mode(pin);
        // An analog pin reads as 0 even when it is driven from outside.
        if (m == g::ModeAnalog) {
            continue;
        }
        const bool output_high = (odr >> pin) & 1u;
        const bool pulled_high = pull(pin) == g::PullUp;
        // An outside driver overrides the pull resistor. With neither a driver nor a pull-up the
        // pin reads low.
        const bool outside = driven_[pin].value_or(pulled_high);
        bool high = outside;
        if (m == g::ModeOutput) {
            // Push-pull drives both ways; open drain only pulls low.
            high = open_drain(pin) ? (output_high && outside) : output_high;
        }
        levels |= uint16_t(high) << pin;
    }
    return levels;
}

// Tells what the port itself puts on the pin, or nothing when it lets go: in any mode but output,
// and for an open-drain output set high.
std::optional<bool> GpioPort::port_drive(uint32_t pin) const {
    if (mode(pin) != g::ModeOutput) {
        return std::nullopt;
    }
    const bool high = (value(offsetof(R, ODR)) >> pin) & 1u;
    if (open_drain(pin) && high) {
        return std::nullopt;
    }
    return high;
}

void GpioPort::update_levels() {
    const uint16_t next = compute_levels();
    const uint16_t changed = next ^ levels_;
    // Stored before the sinks run, so a sink that reads IDR sees the new levels.
    levels_ = next;
    for (uint32_t pin = 0; pin < kPins; ++pin) {
        const bool high = (next >> pin) & 1u;
        const std::optional<bool> drive = port_drive(pin);
        const bool level_changed = (changed >> pin) & 1u;
        // A change of drive counts even if the level stays the same, as when an open-drain output
        // releases a line that something outside still holds low.
        if (((recorded_ >> pin) & 1u) && (level_changed || drive != drives_[pin])) {
            changes_.push_back({clock_.nanoseconds(), pin, drive, high});
        }
        drives_[pin] = drive;
        if (!level_changed) {
            continue;
        }
        for (auto& sink : edge_sinks_) {
            sink(index_, pin, high);
        }
    }
}

// An empty level disconnects the outside driver and leaves the pin to its pull.
void GpioPort::drive(uint32_t pin, std::optional<bool> level) {
    driven_[pin] = level;
    update_levels();
}

void GpioPort::reset() {
    // Registers go back first, so the levels are computed from the reset values. Outside drivers
    // are kept, as they are not part of the chip.
    RegisterBlock::reset();
    update_levels();
}

} // namespace sim
