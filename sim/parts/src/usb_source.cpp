/*
 * Turns the text of the --usb-input option into a UsbSource. parse_usb_source() tells none, typec
 * and pd apart; a pd list goes to parse_pd(), which splits it at the commas and has parse_supply()
 * check each item. The parsers return nothing on success and otherwise the reason for the refusal,
 * and source is written only after every check has passed.
 */
#include "sim/parts/usb_source.h"

#include <algorithm>
#include <vector>

namespace sim::parts {

namespace {

// A decimal number with up to three decimals, in thousandths ("3.3" -> 3300).
std::optional<uint32_t> milli(std::string_view text) {
    uint32_t whole = 0;
    uint32_t fraction = 0;
    // -1 until the point is seen, then the number of digits after it. A second point, or a fourth
    // decimal, falls through to the refusal.
    int decimals = -1;
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c == '.' && decimals < 0) {
            decimals = 0;
        } else if (c >= '0' && c <= '9' && decimals < 3) {
            if (decimals < 0) {
                whole = whole * 10 + uint32_t(c - '0');
                // Tested at each digit, so a long run of digits is refused well before whole could
                // overflow.
                if (whole > 100) {
                    return std::nullopt;
                }
            } else {
                fraction = fraction * 10 + uint32_t(c - '0');
                ++decimals;
            }
        } else {
            return std::nullopt;
        }
    }
    if (decimals == 0) {
        return std::nullopt; // "3." has no decimals
    }
    // Fills up to three decimals: "3.3" has fraction 3 and one decimal, so two rounds make it 300
    // and the result 3300. Without a point the fraction is 0 and stays 0.
    for (int i = decimals < 0 ? 0 : decimals; i < 3; ++i) {
        fraction *= 10;
    }
    return whole * 1000 + fraction;
}

// "9V3A" or "pps:3.3-11V3A": one supply of the capability list, or what is wrong with it.
std::optional<std::string> parse_supply(std::string_view item, PdSupply& supply) {
    const auto wrong = [item](const std::string& why) {
        return "'" + std::string(item) + "' " + why;
    };
    const bool pps = item.starts_with("pps:");
    std::string_view rest = pps ? item.substr(4) : item;
    const size_t v = rest.find('V');
    if (v == std::string_view::npos || !rest.ends_with('A')) {
        return wrong(pps ? "is not a PPS range such as pps:3.3-11V3A"
                         : "is not a fixed supply such as 9V3A");
    }
    const std::string_view volts = rest.substr(0, v);
    // Takes what stands between V and the final A: in "9V3A" v is 1 and the length 4 - 1 - 2 = 1.
    // The A lies behind the V, so the length cannot wrap below 0; "9VA" gives an empty text, which
    // milli() refuses.
    const auto amps = milli(rest.substr(v + 1, rest.size() - v - 2));
    if (!amps || *amps == 0 || *amps > 5000) {
        return wrong("needs a current from 0.01 to 5 A");
    }
    if (pps) {
        const size_t dash = volts.find('-');
        // A single voltage without a dash leaves both ends empty and is refused with the range
        // message.
        const auto low =
            dash == std::string_view::npos ? std::nullopt : milli(volts.substr(0, dash));
        const auto high =
            dash == std::string_view::npos ? std::nullopt : milli(volts.substr(dash + 1));
        if (!low || !high || *low < 3000 || *high > 21000 || *low >= *high || *low % 100 ||
            *high % 100) {
            return wrong("needs a range within 3..21 V in 0.1 V steps, lowest first");
        }
        // PdSupply::object() divides a PPS current by 50 and drops the rest, so 3030 mA would be
        // advertised as 3000. The voltage steps are checked for the same reason.
        if (*amps % 50) {
            return wrong("needs a current in 50 mA steps");
        }
        supply = {PdSupply::Kind::Pps, *low, *high, *amps};
        return std::nullopt;
    }
    const auto mv = milli(volts);
    if (!mv || *mv < 5000 || *mv > 20000 || *mv % 50) {
        return wrong("needs a voltage from 5 to 20 V in 50 mV steps");
    }
    if (*amps % 10) {
        return wrong("needs a current in 10 mA steps");
    }
    supply = {PdSupply::Kind::Fixed, *mv, *mv, *amps};
    return std::nullopt;
}

std::optional<std::string> parse_pd(std::string_view list, UsbSource& source) {
    std::vector<PdSupply> supplies;
    // The second condition lets an empty list in for one round, so that it is refused as a bad
    // supply and front() below has an element.
    while (!list.empty() || supplies.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        PdSupply supply;
        if (auto wrong = parse_supply(item, supply)) {
            return "takes pd:SUPPLIES, fixed supplies such as 9V3A and PPS ranges such as "
                   "pps:3.3-11V3A separated by commas: " +
                   *wrong;
        }
        supplies.push_back(supply);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        // The remainder after a last comma is empty and would end the loop as if the list were
        // complete.
        if (comma != std::string_view::npos && list.empty()) {
            return std::string("takes pd:SUPPLIES: the list ends with a comma");
        }
    }
    // The message header counts its objects in 3 bits, so 7 is the most one capabilities message
    // can hold.
    if (supplies.size() > 7) {
        return "takes pd:SUPPLIES: at most 7 supplies, not " + std::to_string(supplies.size());
    }
    if (supplies.front().kind != PdSupply::Kind::Fixed || supplies.front().max_mv != 5000) {
        return std::string("takes pd:SUPPLIES: the first supply is the fixed 5 V one (5V3A, ...)");
    }
    source = UsbSource{.kind = UsbSource::Kind::Pd, .level = TypeCCurrent::A3_0};
    std::copy(supplies.begin(), supplies.end(), source.supplies.begin());
    source.supply_count = uint8_t(supplies.size());
    return std::nullopt;
}

} // namespace

uint32_t typec_current_ma(TypeCCurrent level) {
    switch (level) {
    case TypeCCurrent::A1_5:
        return 1500;
    case TypeCCurrent::A3_0:
        return 3000;
    case TypeCCurrent::Default:
        break;
    }
    // Reached for Default and for a value outside the enumeration.
    return 500;
}

std::optional<std::string> parse_usb_source(std::string_view text, UsbSource& source) {
    const auto refused = [text] {
        return "takes none, typec, typec:500mA, typec:1.5A, typec:3A or pd:SUPPLIES, not '" +
               std::string(text) + "'";
    };
    if (text == "none") {
        source = UsbSource{};
        return std::nullopt;
    }
    constexpr std::string_view kPd = "pd:";
    if (text.starts_with(kPd)) {
        return parse_pd(text.substr(kPd.size()), source);
    }
    constexpr std::string_view kTypeC = "typec";
    if (!text.starts_with(kTypeC)) {
        return refused();
    }
    std::string_view level = text.substr(kTypeC.size());
    TypeCCurrent parsed = TypeCCurrent::Default;
    if (!level.empty()) {
        // Refuses text that runs on without a colon, such as "typec3A". A bare "typec:" passes
        // here with an empty level and is refused by the comparisons below.
        if (level.front() != ':') {
            return refused();
        }
        level.remove_prefix(1);
        if (level == "500mA") {
            parsed = TypeCCurrent::Default;
        } else if (level == "1.5A") {
            parsed = TypeCCurrent::A1_5;
        } else if (level == "3A" || level == "3.0A") {
            parsed = TypeCCurrent::A3_0;
        } else {
            return refused();
        }
    }
    source = UsbSource{.kind = UsbSource::Kind::TypeC, .level = parsed};
    return std::nullopt;
}

BoardOptionList usb_source_options() {
    return {text_option<UsbSource>(
        "--usb-input", "SOURCE",
        "what is plugged into the USB-C port: none (default), or\n"
        "typec[:LEVEL], a 5 V source advertising LEVEL on CC: 500mA\n"
        "(default USB power), 1.5A or 3A; or pd:SUPPLIES, a PD charger with\n"
        "fixed supplies and PPS ranges, the 5 V one first:\n"
        "pd:5V3A,9V3A,15V3A,pps:3.3-11V3A",
        BoardOption::Group::Part,
        [](UsbSource& source, std::string_view text) { return parse_usb_source(text, source); })};
}

} // namespace sim::parts
