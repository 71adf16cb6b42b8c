// The board's command-line options, declared beside the model or part they set. Each model or
// part owns a struct of its option values (FlashOptions, parts::SdCardOptions, ...); the
// board keeps one of each in an OptionValues, which the command line fills through the
// declarations and the wiring hands to the model or part it builds. morvik-sim builds its
// option table and the part and fault sections of --help from the declarations
// (sim::board_options()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace sim {

// The option values of every model and part, one struct of each kind, made with its defaults
// on first use. A copy copies the values.
class OptionValues {
  public:
    OptionValues() = default;
    OptionValues(const OptionValues& other);
    OptionValues& operator=(const OptionValues& other);
    OptionValues(OptionValues&&) = default;
    OptionValues& operator=(OptionValues&&) = default;
    ~OptionValues() = default;

    // The values of one model or part. The reference stays valid as long as this object:
    // a model may keep it and read faults a test sets while the board runs.
    template <typename Values>
    Values& of() {
        auto& slot = slots_[std::type_index(typeid(Values))];
        if (!slot) {
            slot = std::make_unique<Slot<Values>>();
        }
        return static_cast<Slot<Values>&>(*slot).values;
    }
    // The values, or the defaults when nothing set them.
    template <typename Values>
    const Values& of() const {
        static const Values defaults{};
        const auto found = slots_.find(std::type_index(typeid(Values)));
        return found == slots_.end() ? defaults
                                     : static_cast<const Slot<Values>&>(*found->second).values;
    }

  private:
    struct AnySlot {
        virtual ~AnySlot() = default;
        virtual std::unique_ptr<AnySlot> copy() const = 0;
    };
    template <typename Values>
    struct Slot final : AnySlot {
        Values values{};
        std::unique_ptr<AnySlot> copy() const override { return std::make_unique<Slot>(*this); }
    };
    std::map<std::type_index, std::unique_ptr<AnySlot>> slots_;
};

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
    std::function<std::optional<std::string>(OptionValues& values, std::string_view text)> set;
};

using BoardOptionList = std::vector<BoardOption>;

// An option that reads its text into the values of one model or part; `set` returns what is
// wrong with the text.
template <typename Values>
BoardOption text_option(std::string_view flag, std::string_view value, std::string_view help,
                        BoardOption::Group group,
                        std::optional<std::string> (*set)(Values& values, std::string_view text)) {
    return {flag, value, help, group, [set](OptionValues& all, std::string_view text) {
                return set(all.of<Values>(), text);
            }};
}

// The number in `text` (decimal, or hex as 0x...) up to `max`, or what is wrong with it.
std::optional<std::string> parse_number(std::string_view text, uint64_t max, uint64_t& number);

// A positive duration in seconds from "3", "3s", "500ms" or "2m" (up to 10^7), or none.
std::optional<double> parse_duration(std::string_view text);

// An option that takes a number up to `max`.
template <typename Values>
BoardOption number_option(std::string_view flag, std::string_view value, std::string_view help,
                          BoardOption::Group group, uint64_t max,
                          void (*set)(Values& values, uint64_t number)) {
    return {flag, value, help, group,
            [max, set](OptionValues& all, std::string_view text) -> std::optional<std::string> {
                uint64_t number = 0;
                if (auto wrong = parse_number(text, max, number)) {
                    return wrong;
                }
                set(all.of<Values>(), number);
                return std::nullopt;
            }};
}

// An option without a value.
template <typename Values>
BoardOption switch_option(std::string_view flag, std::string_view help, BoardOption::Group group,
                          void (*set)(Values& values)) {
    return {flag, "", help, group,
            [set](OptionValues& all, std::string_view) -> std::optional<std::string> {
                set(all.of<Values>());
                return std::nullopt;
            }};
}

} // namespace sim
