// The small formatter against the C library's snprintf: a table of conversions with flags,
// widths, precisions and length modifiers, seeded random values, truncation, and the wrappers.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "toolbox/print/small_format.h"

// The names follow the GNU linker's --wrap convention, in which calls to sprintf are redirected to
// __wrap_sprintf. They are declared by hand with C linkage so that the tests can call the wrappers
// directly under their unmangled names.
extern "C" int __wrap_sprintf(char* buffer, const char* format, ...);
extern "C" int __wrap_snprintf(char* buffer, size_t size, const char* format, ...);

namespace {

// Joins the text and the returned count with "|", so one string comparison checks both: "%5d" with
// 42 gives "   42|5". A negative return becomes "<error>" and the buffer is not read. Text after
// an embedded NUL is not compared, because the buffer is copied as a C string.
std::string ours(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = small_format_v(buffer, sizeof buffer, format, args);
    va_end(args);
    return n < 0 ? "<error>" : std::string(buffer) + "|" + std::to_string(n);
}

std::string libc(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return std::string(buffer) + "|" + std::to_string(n);
}

// The arguments are expanded twice, once for each side, so they must have no side effects.
// Streaming the format names the failing conversion when a loop runs many of them.
#define SAME(format, ...) EXPECT_EQ(ours(format, __VA_ARGS__), libc(format, __VA_ARGS__)) << format

TEST(SmallFormat, IntegersAsTheCLibraryPrintsThem) {
    const char* formats[] = {"%d",    "%5d",   "%-5d|",    "%05d",   "%+d",     "% d",
                             "%.3d",  "%8.3d", "%-+8.3d|", "%.0d",   "%i",      "%u",
                             "%x",    "%X",    "%#x",      "%#X",    "%o",      "%#o",
                             "%#.0o", "%#5o",  "%08x",     "%#010x", "%-#10X|", "%.0x"};
    // Zero matters for "%.0d", which prints no digits at all, and for "%#.0o", which still prints
    // one "0". INT_MIN has no positive counterpart in int, so its digits cannot come from a plain
    // negation.
    const int values[] = {0, 1, -1, 42, -42, 123456, INT_MAX, INT_MIN, 7, 255};
    for (const char* f : formats) {
        for (int v : values) {
            SAME(f, v);
        }
    }
    // The length modifiers cut the promoted int down: 300 - 256 = 44 for both hh conversions, and
    // 70000 - 65536 = 4464 for both h ones.
    SAME("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
    SAME("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xDEADBEEFCAFEl);
    SAME("%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0x1234567890ABCDEFull);
    SAME("%zu %zd %jd %ju %td", size_t(12345), ptrdiff_t(-5), intmax_t(-99), uintmax_t(99),
         ptrdiff_t(-7));
    // A negative width taken from an argument means left alignment, so -6 with precision 3 prints
    // 42 as "042   ".
    SAME("%*d|%-*d|%.*d|%*.*d", 6, 42, 6, 42, 4, 42, -6, 3, 42);
    SAME("%.*d", -3, 42); // a negative precision is no precision
}

TEST(SmallFormat, TextCharactersPointersAndPercent) {
    SAME("%s|%10s|%-10s|%.2s|%10.3s", "text", "text", "text", "text", "text");
    SAME("%c%c%5c%-3c|", 'a', 'b', 'c', 'd');
    SAME("%p %20p %-20p|", (void*)0x1234, (void*)0xabcdef, (void*)0x10);
    // How a null %p looks is up to the implementation, so the formatter has to match the library
    // of the machine that runs the test.
    SAME("%p", (void*)nullptr);
    // The C standard does not define %s with a null pointer; this expects the same substitute text
    // as the host library gives.
    SAME("%s", (const char*)nullptr);
    SAME("100%% %d%%", 5);
    SAME("%s", "");
}

TEST(SmallFormat, FloatingPointExactlyRounded) {
    const char* formats[] = {"%f",      "%.0f",   "%.1f",  "%.2f",   "%.3f",   "%10.4f", "%-10.2f|",
                             "%010.2f", "%+f",    "% f",   "%#.0f",  "%e",     "%.0e",   "%.3e",
                             "%E",      "%12.4e", "%#.0e", "%g",     "%.0g",   "%.1g",   "%.3g",
                             "%.10g",   "%G",     "%#.3g", "%10g",   "%-10g|", "%+g",    "%F",
                             "%.17g",   "%.20f",  "%.30e", "%a",     "%A",     "%.0a",   "%.1a",
                             "%.3a",    "%.12a",  "%.20a", "%#.0a",  "%#a",    "%20a",   "%-20a|",
                             "%020a",   "%+a",    "% A",   "%#08.0a"};
    // Several values are exact ties that must go to the even digit: "%.0f" turns 0.5, 1.5 and 2.5
    // into 0, 2 and 2, and "%.2f" turns 0.125 into 0.12. Others only look like ties: 0.15 is
    // stored slightly below its decimal form, so "%.1f" gives 0.1.
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             1.5,
                             2.5,
                             0.125,
                             0.375,
                             3.14159265358979,
                             -2.71828,
                             1e-5,
                             1.25e-7,
                             123456789.0,
                             1e15,
                             1e16,
                             9.9999999,
                             0.0001,
                             0.00001234,
                             100.0,
                             999999.5,
                             1e300,
                             1.7976931348623157e308,
                             DBL_MIN,
                             4.9e-324,
                             0.1,
                             0.3,
                             2.0 / 3.0,
                             1234.5,
                             0.05,
                             0.15,
                             0.25};
    for (const char* f : formats) {
        for (double v : values) {
            SAME(f, v);
        }
    }
    for (double v : values) {
        // This value is compared with a literal at the end of the test instead.
        if (v != 999999.5) {
            SAME("%#g", v);
        }
    }
    SAME("%f %e %g %F %E %G %a %A", INFINITY, -INFINITY, NAN, INFINITY, -INFINITY, NAN, -INFINITY,
         NAN);
    // %a rounding: ties to even, carries into the leading digit, subnormal values.
    for (double v : {1.5, 2.5, 1.03125, 1.09375, 1.96875, 1.999, 0x1.fffffffffffffp0, 0x0.8p-1022,
                     0x0.fffffffffffffp-1022, 0x0.0000000000001p-1022, 0x1.08p0}) {
        // With one hex digit, 1.03125 (0x1.08p0) is a tie that goes down to 0x1.0p+0, while
        // 1.09375 (0x1.18p0) goes up to 0x1.2p+0, the even neighbour each time.
        SAME("%.0a %.1a %.2a %.4a %A", v, v, v, v, v);
    }
    // The 0 flag does not put zeros before an infinity: "%08f" pads it with spaces.
    SAME("%08f|%-8f|%+f", INFINITY, -INFINITY, NAN);
    SAME("%f", 1e300);
    // 0.5 is exact in binary, so zeros after its first digit are right and even 60 digits can be
    // compared.
    SAME("%.60f", 0.5);
    // Beyond SMALL_FORMAT_EXACT_DIGITS fraction digits come zeros (the C library goes on).
    EXPECT_EQ(ours("%.45f", 0.1), "0.1000000000000000055511151231257827021182"
                                  "00000|47");
    // Rounding that carries into a new digit keeps %#g's precision (the C library on this
    // machine prints "1.e+06" here).
    EXPECT_EQ(ours("%#g", 999999.5), "1.00000e+06|11");
}

TEST(SmallFormat, RandomValuesAgreeWithTheCLibrary) {
    // The fixed seed repeats the same values on every run, so a failure can be reproduced.
    std::mt19937_64 rng(2024);
    const char* formats[] = {"%f",    "%.3f", "%e",     "%.10e", "%g",
                             "%.15g", "%.2f", "%12.5g", "%a",    "%.5a"};
    for (int i = 0; i < 4000; ++i) {
        double v;
        // Using random bits as the double itself spreads the values over all exponents; a uniform
        // range would hardly reach the tiny ones.
        uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) {
            continue;
        }
        // Values of every magnitude, and ones with few digits.
        double nice = double(int64_t(rng() % 2000000) - 1000000) / double(1 << (rng() % 12));
        for (const char* f : formats) {
            if (std::fabs(v) < 1e30 || f[1] != 'f') {
                SAME(f, v);
            }
            // This value is a whole number divided by a power of two up to 2048, so it is exact
            // and often falls on a tie, as 0.625 does under "%.2f".
            SAME(f, nice);
        }
        long long n = (long long)rng();
        SAME("%lld %llx %20llo %-+12lld|", n, n, n, n);
    }
}

TEST(SmallFormat, TruncatesAndCountsLikeVsnprintf) {
    char buffer[8];
    // The filler makes a missing terminator show up as extra characters in the string comparisons
    // below.
    std::memset(buffer, 'x', sizeof buffer);
    // The count is that of the full text, "abcdef-12", not of what fits: size 5 leaves room for
    // four characters and the NUL.
    EXPECT_EQ(__wrap_snprintf(buffer, 5, "%s-%d", "abcdef", 12), 9);
    EXPECT_STREQ(buffer, "abcd");
    // With size 0 nothing may be written, so a null buffer is allowed and only the length comes
    // back.
    EXPECT_EQ(__wrap_snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(__wrap_snprintf(buffer, 1, "%d", 12345), 5);
    EXPECT_STREQ(buffer, "");
    char big[64];
    // 9 characters, a space and "002.2" make 15. The tie 2.25 goes to the even 2.2, then zeros
    // fill the width of 5.
    EXPECT_EQ(__wrap_sprintf(big, "%s %05.1f", "unbounded", 2.25), 15);
    EXPECT_STREQ(big, "unbounded 002.2");
    int count = 0;
    // %n prints nothing and stores the number of characters produced so far.
    EXPECT_EQ(std::string(ours("abc%n", &count)), "abc|3");
    EXPECT_EQ(count, 3);
    // An unknown conversion makes the formatter return a negative value, which the helper turns
    // into this marker.
    EXPECT_EQ(ours("%y", 1), "<error>");
}

} // namespace
