// What is plugged into the board's USB-C port, as one small description that every part
// behind the port reads: the charger sees its voltage and current on VBUS, the CC lines carry
// its Type-C current advertisement. Given on the command line as --usb-input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/board_option.h"
#include "sim/parts/usb_pd_source.h"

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
        Pd,    // a USB-PD charger: 5 V until a contract, then what the contract says
    };
    Kind kind = Kind::None;
    TypeCCurrent level = TypeCCurrent::Default;
    // A PD charger's capabilities, the fixed 5 V supply first.
    std::array<PdSupply, 7> supplies{};
    uint8_t supply_count = 0;

    bool attached() const { return kind != Kind::None; }
    // What VBUS carries before any contract: 5 V at the advertised current, or nothing.
    uint32_t vbus_mv() const { return attached() ? 5000 : 0; }
    uint32_t current_ma() const { return attached() ? typec_current_ma(level) : 0; }
};

// Reads the text of --usb-input: "none", "typec" (default USB power), "typec:500mA",
// "typec:1.5A", "typec:3A", or "pd:SUPPLIES", a PD charger advertising 3 A on CC with fixed
// supplies such as 9V3A and programmable ranges such as pps:3.3-11V3A, separated by commas
// ("pd:5V3A,9V3A,15V3A,pps:3.3-11V3A"). Returns what is wrong with the text instead, in words
// that follow the flag.
std::optional<std::string> parse_usb_source(std::string_view text, UsbSource& source);

// --usb-input, which sets the board's UsbSource.
BoardOptionList usb_source_options();

} // namespace sim::parts
