// The charger's and the battery's board options.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sim/parts/bq25798.h"

namespace sim::parts {

namespace {

// Accepts the text only if all of it is one finite number. strtod stops at the first character it
// cannot use, so the end check refuses "50%"; errno catches "1e999", and isfinite catches "nan"
// and "inf". The copy supplies the terminating zero that a string_view need not have.
std::optional<double> number(std::string_view text) {
    const std::string value(text);
    char* end = nullptr;
    errno = 0;
    const double parsed = strtod(value.c_str(), &end);
    if (value.empty() || errno != 0 || *end != '\0' || !std::isfinite(parsed)) {
        return std::nullopt;
    }
    return parsed;
}

// Builds the reason for a refusal, such as "takes on or off, not 'yes'". The result is never
// empty, because the parsers below return nullopt to accept a value.
std::optional<std::string> not_a(std::string_view what, std::string_view text) {
    return "takes " + std::string(what) + ", not '" + std::string(text) + "'";
}

} // namespace

// The cell and the charger's temperatures are what is fitted; NACK, fault bits and the part
// register are faults to inject.
BoardOptionList bq25798_options() {
    using Group = BoardOption::Group;
    // Each parser checks its text before it touches the options, so a refused value leaves them as
    // they were.
    return {
        text_option<Bq25798Options>(
            "--battery", "STATE", "the cell on the charger: present (default) or absent",
            Group::Part,
            [](Bq25798Options& o, std::string_view text) -> std::optional<std::string> {
                if (text != "present" && text != "absent") {
                    return not_a("present or absent", text);
                }
                o.battery.present = text == "present";
                return std::nullopt;
            }),
        text_option<Bq25798Options>(
            "--battery-charge", "PCT",
            "the cell's state of charge at power-on, 0 to 100 (default 50)", Group::Part,
            [](Bq25798Options& o, std::string_view text) -> std::optional<std::string> {
                const auto value = number(text);
                // The empty case is tested before the value is used. A NaN would slip through both
                // range comparisons, but number has already refused it.
                if (!value || *value < 0 || *value > 100) {
                    return not_a("a percentage from 0 to 100", text);
                }
                // The charge model works with a fraction, so 50 is stored as 0.5.
                o.battery.charge = *value / 100.0;
                return std::nullopt;
            }),
        text_option<Bq25798Options>(
            "--battery-temp", "C", "the cell's temperature in degrees Celsius (default 25)",
            Group::Part,
            [](Bq25798Options& o, std::string_view text) -> std::optional<std::string> {
                const auto value = number(text);
                // At -40 the simulated TS reading is 56 + 0.6 x 65 = 95 %. At 125 the formula
                // gives -4 %, which update_adc clamps to 0.
                if (!value || *value < -40 || *value > 125) {
                    return not_a("degrees from -40 to 125", text);
                }
                o.battery.temperature_c = *value;
                return std::nullopt;
            }),
        text_option<Bq25798Options>(
            "--charger-die-temp", "C",
            "the charger's die temperature in degrees Celsius (default 30)", Group::Part,
            [](Bq25798Options& o, std::string_view text) -> std::optional<std::string> {
                const auto value = number(text);
                // The top of the range is 300 counts of 0.5 C, well inside the signed 16-bit ADC
                // register.
                if (!value || *value < -40 || *value > 150) {
                    return not_a("degrees from -40 to 150", text);
                }
                o.die_temperature_c = *value;
                return std::nullopt;
            }),
        text_option<Bq25798Options>(
            "--charger-nack", "on|off", "the charger answers no I2C address (a broken bus)",
            Group::Fault,
            [](Bq25798Options& o, std::string_view text) -> std::optional<std::string> {
                if (text != "on" && text != "off") {
                    return not_a("on or off", text);
                }
                o.faults.nack = text == "on";
                return std::nullopt;
            }),
        text_option<Bq25798Options>(
            "--charger-fault", "BIT",
            "a fault the charger reports: bit 0..15 of registers 0x20 (0..7) and 0x21 (8..15)",
            Group::Fault,
            [](Bq25798Options& o, std::string_view text) -> std::optional<std::string> {
                const auto value = number(text);
                // The floor comparison refuses values such as 3.5, so the shift below gets a whole
                // number from 0 to 15.
                if (!value || *value < 0 || *value > 15 || *value != std::floor(*value)) {
                    return not_a("a bit number from 0 to 15", text);
                }
                // Repeated options add up: 3 and then 9 give 0x0208, which shows as bit 3 of
                // register 0x20 and bit 1 of 0x21.
                o.faults.fault_bits |= uint16_t(1u << int(*value));
                return std::nullopt;
            }),
        text_option<Bq25798Options>(
            "--charger-part", "BYTE", "the charger's part information register 0x48 (default 0x19)",
            Group::Fault,
            [](Bq25798Options& o, std::string_view text) -> std::optional<std::string> {
                const std::string value(text);
                char* end = nullptr;
                // Base 0 lets the prefix choose the notation, so 0x19, 25 and 031 all mean the
                // same byte.
                const unsigned long parsed = strtoul(value.c_str(), &end, 0);
                // Overflow needs no errno check, since strtoul then returns its largest value,
                // which is above 0xFF.
                if (value.empty() || *end != '\0' || parsed > 0xFF) {
                    return not_a("a byte such as 0x19", text);
                }
                o.part_information = uint8_t(parsed);
                return std::nullopt;
            }),
    };
}

} // namespace sim::parts
