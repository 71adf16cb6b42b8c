/*
 * Turns pin edges and software triggers into pending bits, and drives the interrupts of the 16
 * GPIO lines from them. pin_edge() and the register hooks change pending or mask bits and then
 * call update_lines(), which compares the outcome with asserted_ and reports only the lines that
 * changed. Code that alters RPR1, FPR1 or IMR1 therefore has to call it afterwards.
 */
#include "sim/models/exti.h"

#include <cstddef>
#include <string>

#include "stm32u5/exti.h"
#include "stm32u5/irq.h"

namespace sim {

namespace {
using R = stm32u5::exti::Registers;
constexpr uint32_t kConfigurableLines = 0x01FFFFFF; // lines 0..24
constexpr uint32_t kGpioLines = 0xFFFF;
} // namespace

Exti::Exti(std::function<void(uint32_t, bool)> set_line)
    : ChipBlock("EXTI", kSize), set_line_(std::move(set_line)) {
    add({.name = "RTSR1", .offset = offsetof(R, RTSR1), .writable = kConfigurableLines});
    add({.name = "FTSR1", .offset = offsetof(R, FTSR1), .writable = kConfigurableLines});
    // A software trigger makes the line pending as a rising edge would.
    add({.name = "SWIER1",
         .offset = offsetof(R, SWIER1),
         .writable = kConfigurableLines,
         .on_write = [this](uint32_t, uint32_t n) {
             // Added to what is already pending. SWIER1 is then emptied, since the trigger now
             // lives in RPR1.
             reg(offsetof(R, RPR1)).value |= n;
             reg(offsetof(R, SWIER1)).value = 0;
             update_lines();
         }});
    add({.name = "RPR1",
         .offset = offsetof(R, RPR1),
         .writable = 0,
         .write_one_to_clear = kConfigurableLines,
         .on_write = [this](uint32_t, uint32_t) { update_lines(); }});
    add({.name = "FPR1",
         .offset = offsetof(R, FPR1),
         .writable = 0,
         .write_one_to_clear = kConfigurableLines,
         .on_write = [this](uint32_t, uint32_t) { update_lines(); }});
    add({.name = "SECCFGR1", .offset = offsetof(R, SECCFGR1)});
    add({.name = "PRIVCFGR1", .offset = offsetof(R, PRIVCFGR1)});
    for (uint32_t i = 0; i < 4; ++i) {
        add({.name = "EXTICR" + std::to_string(i + 1),
             .offset = uint32_t(offsetof(R, EXTICR)) + 4 * i,
             .writable = 0x0F0F0F0F});
    }
    add({.name = "LOCKR", .offset = offsetof(R, LOCKR), .writable = 1});
    // Unmasking a line that is already pending asserts its interrupt; masking releases it.
    add({.name = "IMR1",
         .offset = offsetof(R, IMR1),
         .reset_value = 0xFE000000,
         .on_write = [this](uint32_t, uint32_t) { update_lines(); }});
    add({.name = "EMR1", .offset = offsetof(R, EMR1)});
}

uint32_t Exti::port_of_line(uint32_t line) const {
    const uint32_t exticr = value(uint32_t(offsetof(R, EXTICR)) + 4 * (line / 4));
    return (exticr >> (8 * (line % 4))) & 0xFFu;
}

void Exti::pin_edge(uint32_t port, uint32_t pin, bool rising) {
    if (pin >= 16 || port_of_line(pin) != port) {
        return;
    }
    const uint32_t line = 1u << pin;
    if (rising && (value(offsetof(R, RTSR1)) & line)) {
        reg(offsetof(R, RPR1)).value |= line;
    } else if (!rising && (value(offsetof(R, FTSR1)) & line)) {
        reg(offsetof(R, FPR1)).value |= line;
    } else {
        return;
    }
    update_lines();
}

void Exti::update_lines() {
    const uint32_t pending = value(offsetof(R, RPR1)) | value(offsetof(R, FPR1));
    const uint32_t asserted = pending & value(offsetof(R, IMR1)) & kGpioLines;
    const uint32_t changed = asserted ^ asserted_;
    // Stored before the callbacks run, so a nested call would compare against the new state and
    // not repeat a change.
    asserted_ = asserted;
    for (uint32_t line = 0; line < 16; ++line) {
        if ((changed >> line) & 1u) {
            const bool on = (asserted >> line) & 1u;
            // Counts assertions only; releases leave it unchanged.
            raised_ += on ? 1 : 0;
            set_line_(stm32u5::irq::EXTI0 + line, on); // the GPIO lines' interrupts follow EXTI0
        }
    }
}

} // namespace sim
