#include "core/mavo_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

struct StringFree {
    void operator()(MavoString* s) const { mavo_string_free(s); }
};
using String = std::unique_ptr<MavoString, StringFree>;

String make(const char* text) {
    return String(mavo_string_alloc_set_str(text));
}
std::string text(const String& s) {
    return mavo_string_get_cstr(s.get());
}

TEST(MavoString, SevenBytesStayInTheHandleAndTheEighthMovesToABufferOf13) {
    String s = make("1234567");
    EXPECT_TRUE(mavo_string_is_inline(s.get()));
    mavo_string_push_back(s.get(), '8');
    EXPECT_FALSE(mavo_string_is_inline(s.get()));
    EXPECT_EQ(mavo_string_capacity(s.get()), 13u);
    EXPECT_EQ(text(s), "12345678");
}

TEST(MavoString, GrowsToHalfAgainOfTheNeededSizeAndNeverShrinksByItself) {
    String s(mavo_string_alloc());
    mavo_string_set_str(s.get(), std::string(20, 'x').c_str());
    EXPECT_EQ(mavo_string_capacity(s.get()), 31u); // needed 21 + 10
    mavo_string_set_str(s.get(), "ab");
    EXPECT_EQ(mavo_string_capacity(s.get()), 31u);
    EXPECT_EQ(text(s), "ab");
}

TEST(MavoString, ResetAndSmallReserveGoBackToTheHandle) {
    String s = make("a text longer than seven");
    mavo_string_reset(s.get());
    EXPECT_TRUE(mavo_string_is_inline(s.get()));
    EXPECT_TRUE(mavo_string_empty(s.get()));

    mavo_string_set_str(s.get(), "0123456789");
    mavo_string_reserve(s.get(), 2); // never below length + 1
    EXPECT_EQ(mavo_string_capacity(s.get()), 11u);
    EXPECT_EQ(text(s), "0123456789");
    mavo_string_left(s.get(), 3);
    mavo_string_reserve(s.get(), 0);
    EXPECT_TRUE(mavo_string_is_inline(s.get()));
    EXPECT_EQ(text(s), "012");
    mavo_string_reserve(s.get(), 100);
    EXPECT_EQ(mavo_string_capacity(s.get()), 100u);
    EXPECT_EQ(text(s), "012");
}

TEST(MavoString, SetStrnStopsAtTheTerminatorOrAfterNBytes) {
    String s(mavo_string_alloc());
    mavo_string_set_strn(s.get(), "abc", 10);
    EXPECT_EQ(text(s), "abc");
    mavo_string_set_strn(s.get(), "abcdef", 3);
    EXPECT_EQ(text(s), "abc");
    mavo_string_set_strn(s.get(), "abcdef", 0);
    EXPECT_EQ(text(s), "");
}

TEST(MavoString, AppendingItselfAcrossAGrowthKeepsTheText) {
    String s = make("abcdef");
    mavo_string_cat(s.get(), s.get());
    EXPECT_EQ(text(s), "abcdefabcdef");
    mavo_string_cat_str(s.get(), mavo_string_get_cstr(s.get()) + 6);
    EXPECT_EQ(text(s), "abcdefabcdefabcdef");
    mavo_string_set_str(s.get(), mavo_string_get_cstr(s.get()) + 12);
    EXPECT_EQ(text(s), "abcdef");
}

TEST(MavoString, PrintfFormatsAgainAfterGrowing) {
    String s(mavo_string_alloc());
    int length =
        mavo_string_printf(s.get(), "%s|%5d|%-4u|%03hhu|%zu|%lld|%.3f|%c|%x", "tag", 42, 7u,
                           (unsigned char)300, size_t(123456789), -9000000000LL, 2.5, 'z', 0xBEEFu);
    const std::string expected = "tag|   42|7   |044|123456789|-9000000000|2.500|z|beef";
    EXPECT_EQ(text(s), expected);
    EXPECT_EQ(length, int(expected.size()));
    EXPECT_EQ(mavo_string_size(s.get()), expected.size());
}

TEST(MavoString, CatPrintfMayUseTheStringItselfAsArgument) {
    String s = make("abcdefg");
    int length = mavo_string_cat_printf(s.get(), "<%s>", mavo_string_get_cstr(s.get()));
    EXPECT_EQ(length, 9);
    EXPECT_EQ(text(s), "abcdefg<abcdefg>");
}

// Arguments that point into the string itself, whether the text fits where it is or needs
// a larger buffer.
TEST(MavoString, PrintfMayUseTheStringItselfAsArgument) {
    String s = make("abc");
    EXPECT_EQ(mavo_string_printf(s.get(), "x%sy", mavo_string_get_cstr(s.get())), 5);
    EXPECT_EQ(text(s), "xabcy");

    const std::string long_text(20, 'q');
    mavo_string_set_str(s.get(), long_text.c_str());
    const char* inside = mavo_string_get_cstr(s.get());
    EXPECT_EQ(mavo_string_printf(s.get(), "%s-%s-%s", inside, inside + 10, inside), 52);
    EXPECT_EQ(text(s), long_text + "-" + long_text.substr(10) + "-" + long_text);
    EXPECT_GE(mavo_string_capacity(s.get()), 53u);
}

TEST(MavoString, AllocPrintf) {
    String s(mavo_string_alloc_printf("%lu %s", 1234ul, "Morvik"));
    EXPECT_EQ(text(s), "1234 Morvik");
}

struct SearchCase {
    const char* text;
    const char* needle;
    size_t start;
    size_t str;   // search_str
    size_t first; // search_char of needle[0]
    size_t last;  // search_rchar of needle[0]
};

TEST(MavoString, Searches) {
    constexpr size_t none = SIZE_MAX;
    const SearchCase cases[] = {
        {"", "a", 0, none, none, none},         {"/ext/a/b", "/", 0, 0, 0, 6},
        {"/ext/a/b", "/", 1, 4, 4, 6},          {"/ext/a/b", "/", 7, none, none, none},
        {"/ext/a/b", "/", 8, none, none, none}, {"abcabc", "bc", 2, 4, 4, 4},
        {"abcabc", "", 3, 3, none, none},       {"abcabc", "cab", 0, 2, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.needle + " @" + std::to_string(c.start));
        String s = make(c.text);
        EXPECT_EQ(mavo_string_search_str(s.get(), c.needle, c.start), c.str);
        EXPECT_EQ(mavo_string_search_char(s.get(), c.needle[0], c.start), c.first);
        EXPECT_EQ(mavo_string_search_rchar(s.get(), c.needle[0], c.start), c.last);
    }
}

TEST(MavoString, PrefixesAndSuffixes) {
    struct Case {
        const char* text;
        const char* piece;
        bool starts;
        bool ends;
    };
    const Case cases[] = {
        {"/ext/file.bin", "", true, true},
        {"/ext/file.bin", "/ext", true, false},
        {"/ext/file.bin", ".bin", false, true},
        {"ab", "abc", false, false},
        {"", "", true, true},
        {"abc", "abc", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.piece);
        String s = make(c.text);
        EXPECT_EQ(mavo_string_start_with_str(s.get(), c.piece), c.starts);
        EXPECT_EQ(mavo_string_end_with_str(s.get(), c.piece), c.ends);
    }
}

TEST(MavoString, LeftAndRight) {
    struct Case {
        const char* text;
        size_t n;
        const char* left;
        const char* right;
    };
    const Case cases[] = {
        {"abcdef", 0, "", "abcdef"},
        {"abcdef", 2, "ab", "cdef"},
        {"abcdef", 6, "abcdef", ""},
        {"abcdef", 9, "abcdef", ""},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.n));
        String left = make(c.text);
        mavo_string_left(left.get(), c.n);
        EXPECT_EQ(text(left), c.left);
        String right = make(c.text);
        mavo_string_right(right.get(), c.n);
        EXPECT_EQ(text(right), c.right);
        EXPECT_EQ(mavo_string_size(right.get()), std::string(c.right).size());
    }
}

TEST(MavoString, ReplaceAt) {
    struct Case {
        const char* text;
        size_t pos;
        size_t len;
        const char* by;
        const char* result;
    };
    const Case cases[] = {
        {"/data/x", 0, 5, "/ext/apps_data", "/ext/apps_data/x"},
        {"abcdef", 2, 2, "", "abef"},
        {"abcdef", 6, 0, "gh", "abcdefgh"},
        {"abcdef", 0, 6, "z", "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        String s = make(c.text);
        mavo_string_replace_at(s.get(), c.pos, c.len, c.by);
        EXPECT_EQ(text(s), c.result);
    }
}

TEST(MavoString, TrimWhitespaceThenSlashes) {
    String s = make("  /a/b/ ");
    mavo_string_trim(s.get(), "  \n\r\t");
    EXPECT_EQ(text(s), "/a/b/");
    mavo_string_trim(s.get(), "/");
    EXPECT_EQ(text(s), "a/b");
    mavo_string_trim(s.get(), "ab/");
    EXPECT_EQ(text(s), "");
}

TEST(MavoString, Comparisons) {
    String a = make("abc");
    String b = make("abd");
    EXPECT_LT(mavo_string_cmp(a.get(), b.get()), 0);
    EXPECT_GT(mavo_string_cmp(b.get(), a.get()), 0);
    EXPECT_EQ(mavo_string_cmp_str(a.get(), "abc"), 0);
    EXPECT_GT(mavo_string_cmp_str(a.get(), "ab"), 0);
    String high = make("\xff");
    EXPECT_GT(mavo_string_cmp_str(high.get(), "a"), 0); // bytes compare unsigned
}

using MavoStringDeathTest = ::testing::Test;

TEST_F(MavoStringDeathTest, BrokenPreconditionsCrashWithTheExpression) {
    String s = make("abc");
    String empty(mavo_string_alloc());
    EXPECT_EQ(mavo_string_get_char(s.get(), 2), 'c');
    EXPECT_DEATH_IF_SUPPORTED(mavo_string_search_char(empty.get(), 'a', 1), "start <= s->size");
    EXPECT_DEATH_IF_SUPPORTED(mavo_string_search_str(s.get(), "a", 4), "start <= s->size");
    EXPECT_DEATH_IF_SUPPORTED(mavo_string_get_char(s.get(), 3), "index < s->size");
    EXPECT_DEATH_IF_SUPPORTED(mavo_string_replace_at(s.get(), 2, 2, "x"), "len <= s->size - pos");
    EXPECT_DEATH_IF_SUPPORTED(mavo_string_replace_at(s.get(), 4, 0, "x"), "pos <= s->size");
    EXPECT_DEATH_IF_SUPPORTED(mavo_string_size(nullptr), "s != NULL");
}

} // namespace
