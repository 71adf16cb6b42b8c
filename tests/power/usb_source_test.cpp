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
    // A bare typec means the same as typec:500mA, and 3A and 3.0A are the same current. With none,
    // the level is Default as well, yet voltage and current are 0 because nothing is attached.
    const Case cases[] = {
        {"none", false, TypeCCurrent::Default, 0, 0},
        {"typec", true, TypeCCurrent::Default, 5000, 500},
        {"typec:500mA", true, TypeCCurrent::Default, 5000, 500},
        {"typec:1.5A", true, TypeCCurrent::A1_5, 5000, 1500},
        {"typec:3A", true, TypeCCurrent::A3_0, 5000, 3000},
        {"typec:3.0A", true, TypeCCurrent::A3_0, 5000, 3000},
    };
    for (const Case& c : cases) {
        // The source starts as an attached 3 A one, so none and the lower currents pass only if
        // the parser overwrites what was there.
        UsbSource source{.kind = UsbSource::Kind::TypeC, .level = TypeCCurrent::A3_0};
        // An empty optional means the text was accepted; otherwise it holds the words of the
        // refusal.
        ASSERT_EQ(parse_usb_source(c.text, source), std::nullopt) << c.text;
        EXPECT_EQ(source.attached(), c.attached) << c.text;
        EXPECT_EQ(source.level, c.level) << c.text;
        EXPECT_EQ(source.vbus_mv(), c.vbus_mv) << c.text;
        EXPECT_EQ(source.current_ma(), c.current_ma) << c.text;
    }
}

TEST(UsbSource, RefusedTextsSayWhatIsAcceptedAndKeepTheSource) {
    // Matching is exact, including case: 1.5a and None are refused. So are a colon with no current
    // after it and a current outside the three accepted ones.
    for (const char* text : {"", "typec:", "typec:2A", "typec3A", "usb", "typec:1.5a", "None"}) {
        UsbSource source{.kind = UsbSource::Kind::TypeC, .level = TypeCCurrent::A1_5};
        const auto wrong = parse_usb_source(text, source);
        ASSERT_TRUE(wrong.has_value()) << text;
        EXPECT_EQ(*wrong, std::string("takes none, typec, typec:500mA, typec:1.5A, typec:3A or "
                                      "pd:SUPPLIES, not '") +
                              text + "'");
        // The source must be untouched by a refusal; a level reset to Default before the current
        // was read would show up here.
        EXPECT_EQ(source.kind, UsbSource::Kind::TypeC) << text;
        EXPECT_EQ(source.level, TypeCCurrent::A1_5) << text;
    }
}

TEST(UsbSource, APdChargerTakesItsSuppliesInOrder) {
    UsbSource source;
    // Decimal amperes must come out as exact milliamperes: 2.22A is 2220.
    ASSERT_EQ(parse_usb_source("pd:5V3A,9V2.22A,15V3A,pps:3.3-11V3A", source), std::nullopt);
    EXPECT_EQ(source.kind, UsbSource::Kind::Pd);
    // A PD charger has no current of its own in the text's Type-C form, and its advertisement is 3
    // A.
    EXPECT_EQ(source.level, TypeCCurrent::A3_0);
    // VBUS is the first supply's 5 V, however high the later ones go.
    EXPECT_EQ(source.vbus_mv(), 5000u);
    // The loop below reads four entries, so a wrong count ends the test first.
    ASSERT_EQ(source.supply_count, 4u);
    using Kind = sim::parts::PdSupply::Kind;
    // A fixed supply has equal minimum and maximum; only the programmable one spans a range.
    const sim::parts::PdSupply expected[] = {{Kind::Fixed, 5000, 5000, 3000},
                                             {Kind::Fixed, 9000, 9000, 2220},
                                             {Kind::Fixed, 15000, 15000, 3000},
                                             {Kind::Pps, 3300, 11000, 3000}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(source.supplies[i].kind, expected[i].kind) << i;
        EXPECT_EQ(source.supplies[i].min_mv, expected[i].min_mv) << i;
        EXPECT_EQ(source.supplies[i].max_mv, expected[i].max_mv) << i;
        EXPECT_EQ(source.supplies[i].max_ma, expected[i].max_ma) << i;
    }
}

TEST(UsbSource, ABadCapabilityListIsRefusedInWords) {
    struct Case {
        const char* text;
        const char* says;
    };
    // The step rules work on the parsed numbers: 9.01 V is 9010 mV, not a multiple of 50, and 3.01
    // A is 3010 mA, not a multiple of 50 either. The current step is finer for fixed supplies,
    // where 2.22 A is accepted above. A range is refused when it runs downwards or has just one
    // voltage.
    const Case cases[] = {
        {"pd:", "'' is not a fixed supply such as 9V3A"},
        {"pd:9V3A", "the first supply is the fixed 5 V one"},
        {"pd:5V3A,", "the list ends with a comma"},
        {"pd:5V3A,9X3A", "'9X3A' is not a fixed supply such as 9V3A"},
        {"pd:5V3A,9V6A", "'9V6A' needs a current from 0.01 to 5 A"},
        {"pd:5V3A,4V3A", "'4V3A' needs a voltage from 5 to 20 V in 50 mV steps"},
        {"pd:5V3A,9.01V3A", "'9.01V3A' needs a voltage from 5 to 20 V in 50 mV steps"},
        {"pd:5V3A,pps:11-3.3V3A", "'pps:11-3.3V3A' needs a range within 3..21 V"},
        {"pd:5V3A,pps:3.3V3A", "'pps:3.3V3A' needs a range within 3..21 V"},
        {"pd:5V3A,pps:3.3-11V3.01A", "'pps:3.3-11V3.01A' needs a current in 50 mA steps"},
        {"pd:5V3A,9V3A,9V3A,9V3A,9V3A,9V3A,9V3A,9V3A", "at most 7 supplies, not 8"},
    };
    for (const Case& c : cases) {
        UsbSource source{.kind = UsbSource::Kind::TypeC, .level = TypeCCurrent::A1_5};
        const auto wrong = parse_usb_source(c.text, source);
        ASSERT_TRUE(wrong.has_value()) << c.text;
        // Only the part that names the fault is compared; the next check pins how the message
        // begins.
        EXPECT_NE(wrong->find(c.says), std::string::npos) << c.text << ": " << *wrong;
        EXPECT_EQ(wrong->rfind("takes pd:SUPPLIES", 0), 0u) << *wrong;
        // Several of these lists start with a valid 5V3A, so this shows that entries read before
        // the bad one do not turn the source into a PD charger.
        EXPECT_EQ(source.kind, UsbSource::Kind::TypeC) << c.text;
    }
}

} // namespace
