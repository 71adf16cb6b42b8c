/*
 * Parses integers from text for signed and unsigned targets of 16, 32 and 64 bits. Each exported
 * function goes through a signed or unsigned template to one shared parser, which works on a
 * 64-bit magnitude and a separate sign, with the target's limit passed in. The outputs are written
 * only on success, so after an error the caller's values are unchanged.
 */
#include "toolbox/strint.h"

#include "core/check.h"

namespace {

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    // Above the largest base, 36, so any other character, the terminating NUL included, ends the
    // digit loop.
    return 99;
}

// The magnitude (at most `max_magnitude`) and its sign.
StrintParseError parse(const char* str, char** end, uint64_t max_magnitude, bool allow_minus,
                       uint64_t* magnitude, bool* negative, uint8_t base) {
    mavo_check(str != nullptr);
    mavo_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = str;
    while (is_space(*p)) {
        ++p;
    }
    *negative = false;
    if (*p == '+' || *p == '-') {
        *negative = *p == '-';
        ++p;
        // A minus is refused before any digit is seen, so even "-0" is a sign error for an
        // unsigned target.
        if (*p == '+' || *p == '-' || (*negative && !allow_minus)) {
            return StrintParseSignError;
        }
    }
    uint8_t prefix_base = 10;
    bool lone_zero = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        prefix_base = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        prefix_base = 2;
        p += 2;
    } else if (p[0] == '0') {
        prefix_base = 8;
        // The zero is already consumed as a prefix but still counts as a number: "0" gives 0, and
        // "08" with base 0 gives 0 with *end at the "8". A bare "0x" has no such fallback and is
        // reported as absent.
        lone_zero = true;
        p += 1;
    }
    if (base == 0) {
        base = prefix_base;
    }
    uint64_t value = 0;
    bool any = false;
    for (int d; (d = digit_value(*p)) < base; ++p) {
        // Tested before multiplying, so value cannot wrap. With a limit of 65535 in base 10, 6553
        // followed by 5 passes (65530 / 10 = 6553), while 6553 followed by 6 fails (65529 / 10 =
        // 6552).
        if (value > (max_magnitude - uint64_t(d)) / base) {
            return StrintParseOverflowError;
        }
        value = value * base + uint64_t(d);
        any = true;
    }
    if (!any && !lone_zero) {
        return StrintParseAbsentError;
    }
    *magnitude = value;
    if (end != nullptr) {
        *end = const_cast<char*>(p);
    }
    return StrintParseNoError;
}

template <typename T>
StrintParseError to_unsigned(const char* str, char** end, T* out, uint8_t base) {
    uint64_t magnitude = 0;
    bool negative = false;
    // The outer cast matters for uint16_t: ~ works on a promoted int, and the cast brings the
    // result back to 65535.
    StrintParseError e = parse(str, end, T(~T(0)), false, &magnitude, &negative, base);
    if (e == StrintParseNoError && out != nullptr) {
        *out = T(magnitude);
    }
    return e;
}

// The negative side holds one more than the positive side; both are checked after the sign.
template <typename T>
StrintParseError to_signed(const char* str, char** end, T* out, uint8_t base) {
    constexpr uint64_t max_negative = uint64_t(1) << (sizeof(T) * 8 - 1);
    uint64_t magnitude = 0;
    bool negative = false;
    // The end goes to a local first, because the positive limit is checked only after parsing and
    // *end must stay untouched if that fails.
    char* stop = nullptr;
    StrintParseError e = parse(str, &stop, max_negative, true, &magnitude, &negative, base);
    if (e != StrintParseNoError) {
        return e;
    }
    // For int16_t the parser admits 32768, which is valid only as -32768; without a minus it is
    // refused here.
    if (!negative && magnitude > max_negative - 1) {
        return StrintParseOverflowError;
    }
    if (out != nullptr) {
        *out = negative ? T(0 - magnitude) : T(magnitude);
    }
    if (end != nullptr) {
        *end = stop;
    }
    return StrintParseNoError;
}

} // namespace

extern "C" {

// The type of out selects the template's range, even when the pointer is null.
StrintParseError strint_to_uint64(const char* str, char** end, uint64_t* out, uint8_t base) {
    return to_unsigned(str, end, out, base);
}
StrintParseError strint_to_int64(const char* str, char** end, int64_t* out, uint8_t base) {
    return to_signed(str, end, out, base);
}
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    return to_unsigned(str, end, out, base);
}
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    return to_signed(str, end, out, base);
}
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base) {
    return to_unsigned(str, end, out, base);
}
StrintParseError strint_to_int16(const char* str, char** end, int16_t* out, uint8_t base) {
    return to_signed(str, end, out, base);
}

} // extern "C"
