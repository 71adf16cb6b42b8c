// What is plugged into the board's USB-C port, as one small description that every part
// behind the port reads: the charger sees its voltage and current on VBUS, the CC lines carry
// its Type-C current advertisement. Given on the command line as --usb-input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/board_option.h"

namespace sim::parts {

// The Type-C current a source advertises through its pull-up on CC.
enum class TypeCCurrent : uint8_t {
    Default, // default USB power: 500 mA
    A1_5,    // 1.5 A
    A3_0,    // 3.0 A
};

uint32_t typec_current_ma(TypeCCurrent level);

struct UsbSource {
    enum class Kind : uint8_t {
        None,  // nothing plugged in
        TypeC, // a plain Type-C (or USB) source at 5 V
    };
    Kind kind = Kind::None;
    TypeCCurrent level = TypeCCurrent::Default;

    bool attached() const { return kind != Kind::None; }
    // What VBUS carries before any contract: 5 V at the advertised current, or nothing.
    uint32_t vbus_mv() const { return attached() ? 5000 : 0; }
    uint32_t current_ma() const { return attached() ? typec_current_ma(level) : 0; }
};

// Reads the text of --usb-input: "none", "typec" (default USB power), "typec:500mA",
// "typec:1.5A" or "typec:3A". Returns what is wrong with the text instead, in words that
// follow the flag.
std::optional<std::string> parse_usb_source(std::string_view text, UsbSource& source);

// --usb-input, which sets the board's UsbSource.
BoardOptionList usb_source_options();

} // namespace sim::parts
