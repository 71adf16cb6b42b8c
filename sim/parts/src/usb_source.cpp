#include "sim/parts/usb_source.h"

namespace sim::parts {

uint32_t typec_current_ma(TypeCCurrent level) {
    switch (level) {
    case TypeCCurrent::A1_5:
        return 1500;
    case TypeCCurrent::A3_0:
        return 3000;
    case TypeCCurrent::Default:
        break;
    }
    return 500;
}

std::optional<std::string> parse_usb_source(std::string_view text, UsbSource& source) {
    const auto refused = [text] {
        return "takes none, typec, typec:500mA, typec:1.5A or typec:3A, not '" + std::string(text) +
               "'";
    };
    if (text == "none") {
        source = UsbSource{};
        return std::nullopt;
    }
    constexpr std::string_view kTypeC = "typec";
    if (!text.starts_with(kTypeC)) {
        return refused();
    }
    std::string_view level = text.substr(kTypeC.size());
    TypeCCurrent parsed = TypeCCurrent::Default;
    if (!level.empty()) {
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
        "(default USB power), 1.5A or 3A",
        BoardOption::Group::Part,
        [](UsbSource& source, std::string_view text) { return parse_usb_source(text, source); })};
}

} // namespace sim::parts
