// The card slot's board options.
#include <cerrno>
#include <cstdlib>

#include "sim/parts/sd_card.h"

namespace sim::parts {

namespace {

// Parses a whole number with base 0, so "0x10" gives 16 and "010" is octal and gives 8. The result
// is empty unless the whole text is a number that fits 32 bits.
std::optional<uint32_t> count(std::string_view text) {
    const std::string number(text);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    const unsigned long long value = strtoull(number.c_str(), &end, 0);
    // Empty text needs its own test, because nothing is parsed and end then points at the final
    // zero. The '-' is tested because strtoull accepts it and wraps the value around to an
    // unsigned one.
    if (number.empty() || number[0] == '-' || errno != 0 || *end != '\0' || value > UINT32_MAX) {
        return std::nullopt;
    }
    return uint32_t(value);
}

// The field is a template argument, so one body gives each fault option its own plain setter. An
// empty result means success; on bad text the error message comes back and the field keeps its
// value.
template <uint32_t SdCardFaults::*Field>
std::optional<std::string> set_fault(SdCardOptions& options, std::string_view text) {
    const auto value = count(text);
    if (!value) {
        return "takes a whole number, not '" + std::string(text) + "'";
    }
    options.faults.*Field = *value;
    return std::nullopt;
}

} // namespace

BoardOptionList sd_card_options() {
    using Group = BoardOption::Group;
    return {
        text_option<SdCardOptions>(
            "--card-type", "TYPE",
            "the card in the slot: sdhc (default), sdhc-uhs, sdv2, sdv1, mmc, emmc, none",
            Group::Part,
            [](SdCardOptions& o, std::string_view text) -> std::optional<std::string> {
                const auto type = card_type_from(text);
                if (!type) {
                    return "takes none, sdv1, sdv2, sdhc, sdhc-uhs, mmc or emmc, not '" +
                           std::string(text) + "'";
                }
                o.type = *type;
                return std::nullopt;
            }),
        text_option<SdCardOptions>(
            "--card-image", "FILE", "the card's blocks (default: card.img in the board folder)",
            Group::Part,
            [](SdCardOptions& o, std::string_view text) -> std::optional<std::string> {
                // An empty name is refused before it can replace the image already set in the
                // options.
                if (text.empty()) {
                    return "takes a file name";
                }
                o.image = std::string(text);
                return std::nullopt;
            }),
        text_option<SdCardOptions>("--card-crc-error-at", "N",
                                   "the N-th data transfer of the card ends in a data CRC error",
                                   Group::Fault, set_fault<&SdCardFaults::data_crc_error_at>),
        text_option<SdCardOptions>("--card-timeout-at", "N",
                                   "the N-th data transfer of the card never sends its data",
                                   Group::Fault, set_fault<&SdCardFaults::data_timeout_at>),
        text_option<SdCardOptions>("--card-silent-after", "N",
                                   "the card answers no command after its N-th", Group::Fault,
                                   set_fault<&SdCardFaults::silent_after>),
        text_option<SdCardOptions>("--card-slow-us", "US",
                                   "a slow card: US microseconds more for each block", Group::Fault,
                                   set_fault<&SdCardFaults::slow_us>),
    };
}

} // namespace sim::parts
