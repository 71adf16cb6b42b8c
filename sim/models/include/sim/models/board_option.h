// A command-line option of the board, declared beside the model or part it sets: morvik-sim
// builds its option table and the part and fault sections of --help from these declarations
// (sim::board_options()).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/models/chip_options.h"

namespace sim {

struct BoardOption {
    enum class Group : uint8_t {
        Part,  // what is fitted on the board
        Fault, // a fault to inject
    };
    std::string_view flag;  // "--flash-error-at"
    std::string_view value; // the value's name in --help ("N"), empty for a switch
    std::string_view help;  // one line, or more separated by '\n'
    Group group;
    // Sets the option from the text after the flag (empty for a switch); returns what is
    // wrong with the text instead, in words that follow the flag.
    std::function<std::optional<std::string>(ChipOptions& options, std::string_view text)> set;
};

using BoardOptionList = std::vector<BoardOption>;

// An option that takes a number (decimal, or hex as 0x...) up to `max`.
BoardOption number_option(std::string_view flag, std::string_view value, std::string_view help,
                          BoardOption::Group group, uint64_t max,
                          void (*set)(ChipOptions& options, uint64_t value));
// An option without a value.
BoardOption switch_option(std::string_view flag, std::string_view help, BoardOption::Group group,
                          void (*set)(ChipOptions& options));

} // namespace sim
