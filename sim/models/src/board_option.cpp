/*
 * Builds board options from a flag and a setter: the parse function in the returned BoardOption
 * checks the text, passes the result to the setter on ChipOptions, and returns either nothing for
 * success or the message to show.
 */
#include "sim/models/board_option.h"

#include <cerrno>
#include <cstdlib>

namespace sim {

BoardOption number_option(std::string_view flag, std::string_view value, std::string_view help,
                          BoardOption::Group group, uint64_t max,
                          void (*set)(ChipOptions& options, uint64_t value)) {
    auto parse = [max, set](ChipOptions& options,
                            std::string_view text) -> std::optional<std::string> {
        const std::string number(text);
        char* end = nullptr;
        errno = 0;
        // Base 0 lets the prefix choose: "0x10" gives 16 and "010" gives 8.
        const unsigned long long parsed = strtoull(number.c_str(), &end, 0);
        // A leading '-' is tested by hand because strtoull turns "-1" into 2^64-1 without setting
        // errno. The end pointer catches trailing text such as "12k".
        if (number.empty() || errno != 0 || *end != '\0' || number[0] == '-' || parsed > max) {
            return "takes a number up to " + std::to_string(max) + ", not '" + number + "'";
        }
        set(options, parsed);
        return std::nullopt;
    };
    return {flag, value, help, group, parse};
}

BoardOption switch_option(std::string_view flag, std::string_view help, BoardOption::Group group,
                          void (*set)(ChipOptions& options)) {
    return {flag, "", help, group,
            [set](ChipOptions& options, std::string_view) -> std::optional<std::string> {
                set(options);
                return std::nullopt;
            }};
}

} // namespace sim
