/*
 * Clones type-keyed option slots and parses option text into numbers and durations. The parsers
 * signal failure in opposite ways: parse_number returns an error text and leaves its output alone,
 * while parse_duration returns an empty optional.
 */
#include "sim/board_option.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace sim {

OptionValues::OptionValues(const OptionValues& other) {
    for (const auto& [type, slot] : other.slots_) {
        slots_.emplace(type, slot->copy());
    }
}

OptionValues& OptionValues::operator=(const OptionValues& other) {
    if (this != &other) {
        // Copied in full first, so a copy() that throws leaves this object as it was.
        OptionValues copy(other);
        slots_ = std::move(copy.slots_);
    }
    return *this;
}

std::optional<std::string> parse_number(std::string_view text, uint64_t max, uint64_t& number) {
    const std::string digits(text);
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8.
    const unsigned long long parsed = strtoull(digits.c_str(), &end, 0);
    if (digits.empty() || errno != 0 || *end != '\0' || digits[0] == '-' || parsed > max) {
        return "takes a number up to " + std::to_string(max) + ", not '" + digits + "'";
    }
    number = parsed;
    return std::nullopt;
}

std::optional<double> parse_duration(std::string_view text) {
    double scale = 1;
    // "ms" must come before "s", or "5ms" would lose only its "s" and leave "5m", which strtod
    // does not read to the end.
    for (auto [suffix, factor] : {std::pair{"ms", 1e-3}, {"s", 1.0}, {"m", 60.0}}) {
        const std::string_view s(suffix);
        if (text.size() > s.size() && text.substr(text.size() - s.size()) == s) {
            text.remove_suffix(s.size());
            scale = factor;
            break;
        }
    }
    const std::string number(text);
    char* end = nullptr;
    errno = 0;
    const double value = strtod(number.c_str(), &end);
    if (number.empty() || errno != 0 || *end != '\0' || !(value > 0) || value > 1e7) {
        return std::nullopt;
    }
    return value * scale;
}

} // namespace sim
