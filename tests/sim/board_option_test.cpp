// The option values of models and parts, and the declarations that set them.
#include "sim/board_option.h"

#include <gtest/gtest.h>

namespace {

// Its default count of 7 differs from the 1 in OtherValues, so a lookup that confused the two
// types would show in the numbers.
struct PartValues {
    uint32_t count = 7;
    bool fitted = true;
};
struct OtherValues {
    uint32_t count = 1;
};

TEST(OptionValues, EachKindStartsFromItsDefaultsAndKeepsItsOwnValues) {
    sim::OptionValues values;
    // Reads through the const reference go through const access, so defaults must be readable
    // before any mutable access has set a value.
    const sim::OptionValues& unset = values;
    EXPECT_EQ(unset.of<PartValues>().count, 7u) << "nothing set: the defaults";
    PartValues& part = values.of<PartValues>();
    part.count = 9;
    values.of<OtherValues>().count = 2;
    EXPECT_EQ(&values.of<PartValues>(), &part) << "a model may keep the reference";
    EXPECT_EQ(unset.of<PartValues>().count, 9u);
    EXPECT_EQ(values.of<OtherValues>().count, 2u);
}

TEST(OptionValues, ACopyHasItsOwnValues) {
    sim::OptionValues values;
    values.of<PartValues>().count = 3;
    sim::OptionValues copy = values;
    copy.of<PartValues>().count = 4;
    EXPECT_EQ(values.of<PartValues>().count, 3u);
    EXPECT_EQ(copy.of<PartValues>().count, 4u);
    // Assignment replaces the earlier 3 with 4. Equal values alone could also come from shared
    // storage, so the addresses are compared as well.
    values = copy;
    EXPECT_EQ(values.of<PartValues>().count, 4u);
    EXPECT_NE(&values.of<PartValues>(), &copy.of<PartValues>());
}

TEST(BoardOption, SetsTheValuesOfItsOwnPartOrSaysWhatIsWrong) {
    using Group = sim::BoardOption::Group;
    const sim::BoardOption count =
        sim::number_option<PartValues>("--count", "N", "a count", Group::Fault, 100,
                                       [](PartValues& v, uint64_t n) { v.count = uint32_t(n); });
    const sim::BoardOption absent = sim::switch_option<PartValues>(
        "--absent", "not fitted", Group::Part, [](PartValues& v) { v.fitted = false; });
    sim::OptionValues values;
    // The 0x prefix is honoured: 0x20 is 2 * 16 = 32, well inside the limit of 100.
    EXPECT_EQ(count.set(values, "0x20"), std::nullopt);
    EXPECT_EQ(values.of<PartValues>().count, 32u);
    // One past the limit, a sign, no text, a trailing letter, and 23 digits, which is more than 64
    // bits can hold.
    for (const char* wrong : {"101", "-1", "", "12x", "99999999999999999999999"}) {
        EXPECT_EQ(count.set(values, wrong),
                  "takes a number up to 100, not '" + std::string(wrong) + "'");
    }
    EXPECT_EQ(values.of<PartValues>().count, 32u) << "a refused text changes nothing";
    EXPECT_EQ(absent.set(values, ""), std::nullopt);
    EXPECT_FALSE(values.of<PartValues>().fitted);
    // Setting options of PartValues leaves the other type at its default.
    EXPECT_EQ(values.of<OtherValues>().count, 1u);
}

} // namespace
