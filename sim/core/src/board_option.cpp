#include "sim/board_option.h"

#include <cerrno>
#include <cstdlib>

namespace sim {

OptionValues::OptionValues(const OptionValues& other) {
    for (const auto& [type, slot] : other.slots_) {
        slots_.emplace(type, slot->copy());
    }
}

OptionValues& OptionValues::operator=(const OptionValues& other) {
    if (this != &other) {
        OptionValues copy(other);
        slots_ = std::move(copy.slots_);
    }
    return *this;
}

std::optional<std::string> parse_number(std::string_view text, uint64_t max, uint64_t& number) {
    const std::string digits(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = strtoull(digits.c_str(), &end, 0);
    if (digits.empty() || errno != 0 || *end != '\0' || digits[0] == '-' || parsed > max) {
        return "takes a number up to " + std::to_string(max) + ", not '" + digits + "'";
    }
    number = parsed;
    return std::nullopt;
}

} // namespace sim
