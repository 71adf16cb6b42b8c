// The USB-C port's source as --usb-input gives it: the accepted texts, what VBUS and the CC
// advertisement carry for each, and the words for a refused text.
#include "sim/parts/usb_source.h"

#include <gtest/gtest.h>

namespace {

using sim::parts::parse_usb_source;
using sim::parts::TypeCCurrent;
using sim::parts::UsbSource;

TEST(UsbSource, AcceptedTextsGiveTheirVbusAndAdvertisedCurrent) {
    struct Case {
        const char* text;
        bool attached;
        TypeCCurrent level;
        uint32_t vbus_mv;
        uint32_t current_ma;
    };
    const Case cases[] = {
        {"none", false, TypeCCurrent::Default, 0, 0},
        {"typec", true, TypeCCurrent::Default, 5000, 500},
        {"typec:500mA", true, TypeCCurrent::Default, 5000, 500},
        {"typec:1.5A", true, TypeCCurrent::A1_5, 5000, 1500},
        {"typec:3A", true, TypeCCurrent::A3_0, 5000, 3000},
        {"typec:3.0A", true, TypeCCurrent::A3_0, 5000, 3000},
    };
    for (const Case& c : cases) {
        UsbSource source{.kind = UsbSource::Kind::TypeC, .level = TypeCCurrent::A3_0};
        ASSERT_EQ(parse_usb_source(c.text, source), std::nullopt) << c.text;
        EXPECT_EQ(source.attached(), c.attached) << c.text;
        EXPECT_EQ(source.level, c.level) << c.text;
        EXPECT_EQ(source.vbus_mv(), c.vbus_mv) << c.text;
        EXPECT_EQ(source.current_ma(), c.current_ma) << c.text;
    }
}

TEST(UsbSource, RefusedTextsSayWhatIsAcceptedAndKeepTheSource) {
    for (const char* text : {"", "typec:", "typec:2A", "typec3A", "usb", "typec:1.5a", "None"}) {
        UsbSource source{.kind = UsbSource::Kind::TypeC, .level = TypeCCurrent::A1_5};
        const auto wrong = parse_usb_source(text, source);
        ASSERT_TRUE(wrong.has_value()) << text;
        EXPECT_EQ(*wrong, std::string("takes none, typec, typec:500mA, typec:1.5A or typec:3A, "
                                      "not '") +
                              text + "'");
        EXPECT_EQ(source.kind, UsbSource::Kind::TypeC) << text;
        EXPECT_EQ(source.level, TypeCCurrent::A1_5) << text;
    }
}

} // namespace
