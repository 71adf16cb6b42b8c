#include "toolbox/print/small_format.h"

#include <stdint.h>
#include <string.h>

namespace {

// Output with vsnprintf's truncation: everything is counted, what fits is stored.
struct Out {
    char* buffer;
    size_t size;
    size_t length = 0;

    void put(char c) {
        if (size > 0 && length < size - 1) {
            buffer[length] = c;
        }
        ++length;
    }
    void put(const char* text, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            put(text[i]);
        }
    }
    void fill(char c, int n) {
        for (; n > 0; --n) {
            put(c);
        }
    }
};

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1; // -1: not given
    char length = 0;    // 'H' hh, 'h', 'l', 'L' ll, 'j', 'z', 't', 'D' long double
    char conversion = 0;
};

// Prefix (sign, 0x), zero padding and the body, justified in the field.
void emit(Out& out, const Spec& spec, const char* prefix, const char* body, size_t body_length,
          int zeros) {
    size_t prefix_length = strlen(prefix);
    int total = int(prefix_length + body_length) + zeros;
    int pad = spec.width > total ? spec.width - total : 0;
    if (!spec.left && !spec.zero) {
        out.fill(' ', pad);
    }
    out.put(prefix, prefix_length);
    if (!spec.left && spec.zero) {
        out.fill('0', pad);
    }
    out.fill('0', zeros);
    out.put(body, body_length);
    if (spec.left) {
        out.fill(' ', pad);
    }
}

void format_integer(Out& out, Spec spec, uint64_t magnitude, bool negative) {
    char c = spec.conversion;
    bool is_signed = c == 'd' || c == 'i';
    unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X' || c == 'p') ? 16 : 10;
    const char* digits = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char body[24];
    size_t n = 0;
    char reversed[24];
    for (uint64_t v = magnitude; v != 0; v /= base) {
        reversed[n++] = digits[v % base];
    }
    for (size_t i = 0; i < n; ++i) {
        body[i] = reversed[n - 1 - i];
    }
    if (spec.precision >= 0) {
        spec.zero = false;
    }
    int min_digits = spec.precision >= 0 ? spec.precision : 1;
    int zeros = min_digits > int(n) ? min_digits - int(n) : 0;
    const char* prefix = "";
    if (is_signed) {
        prefix = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    }
    if (spec.alternate && c == 'o' && zeros == 0 && (n == 0 || body[0] != '0')) {
        zeros = 1;
    }
    if ((spec.alternate && magnitude != 0 && (c == 'x' || c == 'X')) || c == 'p') {
        prefix = c == 'X' ? "0X" : "0x";
    }
    emit(out, spec, prefix, body, n, zeros);
}

// --- Exact decimal digits of a double ------------------------------------------------------

// One array of 36 words holds both parts: the number being worked on from the bottom, the
// integer part's base-10^9 digits ("limbs", nine decimal digits each) from the top. A value
// with a fraction has an integer part below 2^53 (two limbs) and a fraction of at most 1074
// bits, plus the 4 bits a digit takes (34 words). An integer part below 2^1024 is divided by
// 10^9 in place: after k divisions it is below 2^(1024 - 29.89k), so its words and the k + 1
// limbs never take more than the 36 words (the closest: 4 + 32, 3 + 33, 2 + 34, 1 + 35).
constexpr int kWords = 36;
constexpr uint32_t kLimb = 1000000000;

constexpr uint32_t kPowers10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The decimal digits of |v|: integer digits first, then fraction digits, produced in order
// (zeros once the value is exhausted).
class Digits {
  public:
    explicit Digits(double v) { reset(v); }

    // Back to the first digit (of a value, or of the same one for a second pass).
    void reset(double v) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        int exponent = int(bits >> 52 & 0x7FF);
        uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
        if (exponent != 0) {
            mantissa |= uint64_t(1) << 52;
        } else {
            exponent = 1;
        }
        exponent -= 1075; // v = mantissa * 2^exponent
        memset(w_, 0, sizeof w_);
        limb_count_ = 0;
        fraction_bits_ = 0;
        taken_ = 0;
        pending_ = 0;
        if (exponent >= 0) {
            set_shifted(mantissa, exponent);
            int words = (exponent + 53 + 31) / 32;
            while (words > 0) {
                uint32_t limb = divide_limb(words);
                w_[kWords - 1 - limb_count_++] = limb;
                while (words > 0 && w_[words - 1] == 0) {
                    --words;
                }
            }
        } else {
            fraction_bits_ = -exponent;
            uint64_t integer = fraction_bits_ < 64 ? mantissa >> fraction_bits_ : 0;
            for (; integer != 0; integer /= kLimb) {
                w_[kWords - 1 - limb_count_++] = uint32_t(integer % kLimb);
            }
            set_shifted(fraction_bits_ < 64 ? mantissa & ((uint64_t(1) << fraction_bits_) - 1)
                                            : mantissa,
                        0);
        }
        top_digits_ = 0;
        if (limb_count_ > 0) {
            for (uint32_t top = limb(limb_count_ - 1); top != 0; top /= 10) {
                ++top_digits_;
            }
        }
    }

    int integer_count() const { return limb_count_ > 0 ? top_digits_ + 9 * (limb_count_ - 1) : 0; }
    char next() {
        int i = taken_++;
        return i < integer_count() ? integer_digit(i) : next_fraction_digit();
    }
    // No digit after the ones taken is other than 0.
    bool rest_zero() const {
        for (int i = taken_; i < integer_count(); ++i) {
            if (integer_digit(i) != '0') {
                return false;
            }
        }
        if (pending_ != 0) {
            return false;
        }
        for (int i = 0; i < kWords - limb_count_; ++i) {
            if (w_[i] != 0) {
                return false;
            }
        }
        return true;
    }
    // For a value below 1 (and not 0): drops the fraction's leading zeros and returns how
    // many there were; the next digit is the first significant one.
    int skip_leading_zeros() {
        int zeros = 0;
        char c;
        while ((c = next_fraction_digit()) == '0') {
            ++zeros;
        }
        pending_ = c;
        return zeros;
    }

  private:
    uint32_t limb(int j) const { return w_[kWords - 1 - j]; } // j = 0: the lowest nine digits
    // Digit i of the integer part, most significant first.
    char integer_digit(int i) const {
        int j = limb_count_ - 1;
        int place = top_digits_ - 1 - i; // the digit's power of ten in its limb
        if (i >= top_digits_) {
            int below = i - top_digits_;
            j -= 1 + below / 9;
            place = 8 - below % 9;
        }
        return char('0' + limb(j) / kPowers10[place] % 10);
    }
    void set_shifted(uint64_t value, int shift) { // the number = value << shift
        for (int bit = 0; bit < 64; ++bit) {
            if ((value >> bit) & 1) {
                int at = bit + shift;
                w_[at / 32] |= 1u << (at % 32);
            }
        }
    }
    // The number's low `words` /= 10^9; the remainder.
    uint32_t divide_limb(int words) {
        uint64_t rest = 0;
        for (int i = words - 1; i >= 0; --i) {
            uint64_t cur = rest << 32 | w_[i];
            w_[i] = uint32_t(cur / kLimb);
            rest = cur % kLimb;
        }
        return uint32_t(rest);
    }
    char next_fraction_digit() {
        if (pending_ != 0) {
            char c = pending_;
            pending_ = 0;
            return c;
        }
        if (fraction_bits_ == 0) {
            return '0';
        }
        // fraction * 10: the digit is what rises above the fraction's bits.
        uint64_t carry = 0;
        for (int i = 0; i < kWords - limb_count_; ++i) {
            uint64_t cur = uint64_t(w_[i]) * 10 + carry;
            w_[i] = uint32_t(cur);
            carry = cur >> 32;
        }
        unsigned digit = 0;
        for (int bit = fraction_bits_; bit < fraction_bits_ + 4; ++bit) {
            if (w_[bit / 32] >> (bit % 32) & 1) {
                digit |= 1u << (bit - fraction_bits_);
                w_[bit / 32] &= ~(1u << (bit % 32));
            }
        }
        return char('0' + digit);
    }

    uint32_t w_[kWords];
    int limb_count_;
    int top_digits_;
    int fraction_bits_;
    int taken_;
    char pending_; // a fraction digit read ahead
};

// Rounding the digit stream to `keep` digits, nearest with ties to even, found in a first pass
// over the digits, so that a second pass can write them without a buffer: digit k of the
// result is the stream's, one more at `last_not_nine` and 0 after it when rounding up, and
// "1" then zeros when every kept digit was a 9 (`carried`: one digit more).
struct Rounding {
    bool up;
    bool carried;
    int last_not_nine; // index of the last kept digit that is not 9, -1 for none
    int last_nonzero;  // index of the last digit of the result that is not 0, -1 for none
};

Rounding plan_rounding(Digits& d, int keep) {
    Rounding r{false, false, -1, -1};
    char last = '0';
    for (int i = 0; i < keep; ++i) {
        last = d.next();
        r.last_not_nine = last != '9' ? i : r.last_not_nine;
        r.last_nonzero = last != '0' ? i : r.last_nonzero;
    }
    char following = d.next();
    r.up = following > '5' ||
           (following == '5' && (!d.rest_zero() || (keep > 0 && (last - '0') % 2 == 1)));
    if (r.up) {
        r.carried = r.last_not_nine < 0;
        r.last_nonzero = r.carried ? 0 : r.last_not_nine;
    }
    return r;
}

// The rounded digits in order, from a stream at the same place as when the rounding was planned.
class RoundedDigits {
  public:
    RoundedDigits(Digits& d, const Rounding& r) : d_(d), r_(r) {}
    char next() {
        int k = index_++;
        if (r_.carried) {
            return k == 0 ? '1' : '0';
        }
        char c = d_.next();
        if (!r_.up || k < r_.last_not_nine) {
            return c;
        }
        return k == r_.last_not_nine ? char(c + 1) : '0';
    }

  private:
    Digits& d_;
    const Rounding& r_;
    int index_ = 0;
};

// Writes `count` rounded digits.
void put_digits(Out& out, RoundedDigits& digits, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out.put(digits.next());
    }
}

// A number written in pieces (text, or digits straight from the rounded digit stream, then
// runs of zeros), so that floating-point conversions need no buffer for their digits.
struct Piece {
    const char* text;
    size_t length;
    int zeros;             // written after the text
    RoundedDigits* digits; // when set, the `length` characters come from here
};

void emit_pieces(Out& out, const Spec& spec, const char* sign, const Piece* pieces, int count) {
    size_t total = strlen(sign);
    for (int i = 0; i < count; ++i) {
        total += pieces[i].length + size_t(pieces[i].zeros);
    }
    int pad = spec.width > int(total) ? spec.width - int(total) : 0;
    if (!spec.left && !spec.zero) {
        out.fill(' ', pad);
    }
    out.put(sign, strlen(sign));
    if (!spec.left && spec.zero) {
        out.fill('0', pad);
    }
    for (int i = 0; i < count; ++i) {
        if (pieces[i].digits != nullptr) {
            put_digits(out, *pieces[i].digits, pieces[i].length);
        } else {
            out.put(pieces[i].text, pieces[i].length);
        }
        out.fill('0', pieces[i].zeros);
    }
    if (spec.left) {
        out.fill(' ', pad);
    }
}

void format_special(Out& out, Spec spec, const char* sign, bool nan) {
    bool upper = spec.conversion >= 'A' && spec.conversion <= 'Z';
    const char* text = nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    spec.zero = false;
    emit(out, spec, sign, text, 3, 0);
}

// Value digits for %f: integer digits and `precision` fraction digits.
void format_fixed(Out& out, const Spec& spec, double v, int precision, const char* sign,
                  bool trim) {
    Digits d(v);
    int integer = d.integer_count();
    int capped = precision < SMALL_FORMAT_EXACT_DIGITS ? precision : SMALL_FORMAT_EXACT_DIGITS;
    const Rounding r = plan_rounding(d, integer + capped);
    int int_digits = integer + (r.carried ? 1 : 0);
    int fraction = precision;
    if (trim) {
        int significant = r.last_nonzero - int_digits + 1; // up to the last non-zero digit
        fraction = capped < significant ? capped : significant > 0 ? significant : 0;
    }
    int exact_fraction = fraction < capped ? fraction : capped;
    // Digits past the exact ones are zeros.
    d.reset(v);
    RoundedDigits digits(d, r);
    Piece pieces[] = {
        {"0", int_digits > 0 ? size_t(int_digits) : 1, 0, int_digits > 0 ? &digits : nullptr},
        {".", fraction > 0 || spec.alternate ? size_t(1) : 0, 0, nullptr},
        {"", size_t(exact_fraction), fraction - exact_fraction, &digits},
    };
    emit_pieces(out, spec, sign, pieces, 3);
}

// Takes `d` to the first significant digit of v; that digit's decimal exponent (0 for 0).
int first_significant(Digits& d, double v) {
    if (d.integer_count() > 0) {
        return d.integer_count() - 1;
    }
    return v == 0 ? 0 : -1 - d.skip_leading_zeros();
}

void format_exponent(Out& out, const Spec& spec, double v, int precision, const char* sign,
                     bool trim, bool upper) {
    int capped = precision < SMALL_FORMAT_EXACT_DIGITS ? precision : SMALL_FORMAT_EXACT_DIGITS;
    Digits d(v);
    int exponent = first_significant(d, v);
    const Rounding r = plan_rounding(d, capped + 1);
    exponent += r.carried ? 1 : 0; // the same number of digits, the first a 1
    int fraction = precision;
    if (trim) {
        fraction = capped < r.last_nonzero ? capped : r.last_nonzero > 0 ? r.last_nonzero : 0;
    }
    int exact = fraction < capped ? fraction : capped;
    char tail[8];
    size_t n = 0;
    tail[n++] = upper ? 'E' : 'e';
    tail[n++] = exponent < 0 ? '-' : '+';
    int e = exponent < 0 ? -exponent : exponent;
    if (e >= 100) {
        tail[n++] = char('0' + e / 100);
    }
    tail[n++] = char('0' + e / 10 % 10);
    tail[n++] = char('0' + e % 10);
    d.reset(v);
    first_significant(d, v);
    RoundedDigits digits(d, r);
    Piece pieces[] = {
        {"", 1, 0, &digits},
        {".", fraction > 0 || spec.alternate ? size_t(1) : 0, 0, nullptr},
        {"", size_t(exact), fraction - exact, &digits},
        {tail, n, 0, nullptr},
    };
    emit_pieces(out, spec, sign, pieces, 4);
}

// %g's choice: the exponent after rounding to p significant digits. A function of its own, so
// that its digits are off the stack before the value is formatted.
__attribute__((noinline)) int g_exponent(double v, int p) {
    int capped = p < SMALL_FORMAT_EXACT_DIGITS + 1 ? p : SMALL_FORMAT_EXACT_DIGITS + 1;
    Digits d(v);
    int exponent = first_significant(d, v);
    return exponent + (plan_rounding(d, capped).carried ? 1 : 0);
}

// %a: the binary value in hexadecimal, [-]0xh.hhhp±d, exact without a precision (trailing
// zeros dropped), else rounded to nearest, ties to even; a carry makes the leading digit 2
// (1 for a subnormal value) and keeps the exponent. Not inlined, so that its buffers stay off
// the stack of the decimal conversions.
__attribute__((noinline)) void format_hex(Out& out, const Spec& spec, uint64_t bits,
                                          const char* sign) {
    bool upper = spec.conversion == 'A';
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int exponent = int(bits >> 52 & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
    unsigned lead = exponent != 0 ? 1 : 0;
    if (exponent == 0) {
        exponent = mantissa != 0 ? -1022 : 0;
    } else {
        exponent -= 1023;
    }
    int digits = 13;
    if (spec.precision < 0) {
        while (digits > 0 && (mantissa & 0xF) == 0) {
            mantissa >>= 4;
            --digits;
        }
    } else if (spec.precision < 13) {
        int dropped = 4 * (13 - spec.precision);
        uint64_t rest = mantissa & ((uint64_t(1) << dropped) - 1);
        uint64_t half = uint64_t(1) << (dropped - 1);
        mantissa >>= dropped;
        if (rest > half || (rest == half && ((spec.precision == 0 ? lead : mantissa) & 1))) {
            ++mantissa;
        }
        digits = spec.precision;
        if (mantissa >> (4 * digits) != 0) {
            ++lead;
            mantissa &= (uint64_t(1) << (4 * digits)) - 1;
        }
    }
    char prefix[4] = {}; // the sign (one character or none), then 0x
    size_t p = 0;
    if (*sign != '\0') {
        prefix[p++] = *sign;
    }
    prefix[p++] = '0';
    prefix[p] = upper ? 'X' : 'x';
    char body[16];
    body[0] = hex[lead];
    for (int i = 0; i < digits; ++i) {
        body[1 + i] = hex[mantissa >> (4 * (digits - 1 - i)) & 0xF];
    }
    int zeros = spec.precision > digits ? spec.precision - digits : 0;
    char tail[8];
    size_t n = 0;
    tail[n++] = upper ? 'P' : 'p';
    tail[n++] = exponent < 0 ? '-' : '+';
    int e = exponent < 0 ? -exponent : exponent;
    char reversed[5];
    size_t r = 0;
    do {
        reversed[r++] = char('0' + e % 10);
        e /= 10;
    } while (e != 0);
    while (r > 0) {
        tail[n++] = reversed[--r];
    }
    Piece pieces[] = {
        {body, 1, 0, nullptr},
        {".", digits > 0 || zeros > 0 || spec.alternate ? size_t(1) : 0, 0, nullptr},
        {body + 1, size_t(digits), zeros, nullptr},
        {tail, n, 0, nullptr},
    };
    emit_pieces(out, spec, prefix, pieces, 4);
}

void format_float(Out& out, Spec spec, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    bool negative = bits >> 63;
    const char* sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    if (negative) {
        v = -v;
    }
    if (v != v) {
        format_special(out, spec, sign, true);
        return;
    }
    if (v > 1.7976931348623157e308) {
        format_special(out, spec, sign, false);
        return;
    }
    if (spec.left) {
        spec.zero = false;
    }
    if (spec.conversion == 'a' || spec.conversion == 'A') {
        format_hex(out, spec, bits, sign);
        return;
    }
    int precision = spec.precision >= 0 ? spec.precision : 6;
    char c = spec.conversion;
    if (c == 'f' || c == 'F') {
        format_fixed(out, spec, v, precision, sign, false);
    } else if (c == 'e' || c == 'E') {
        format_exponent(out, spec, v, precision, sign, false, c == 'E');
    } else { // g, G
        int p = precision == 0 ? 1 : precision;
        int x = g_exponent(v, p);
        if (p > x && x >= -4) {
            format_fixed(out, spec, v, p - 1 - x, sign, !spec.alternate);
        } else {
            format_exponent(out, spec, v, p - 1, sign, !spec.alternate, c == 'G');
        }
    }
}

// Every argument is taken here: the va_list is started by the caller of small_format_v, which
// the analyser cannot see.
template <typename T>
T arg(va_list& ap) {
    return va_arg(ap, T); // NOLINT(clang-analyzer-valist.Uninitialized)
}

int signed_char_value(int x) {
    int low = x & 0xFF;
    return low >= 0x80 ? low - 0x100 : low;
}

int parse_number(const char*& f) {
    int n = 0;
    while (*f >= '0' && *f <= '9') {
        if (n < 100000000) {
            n = n * 10 + (*f - '0');
        }
        ++f;
    }
    return n;
}

} // namespace

extern "C" int small_format_v(char* buffer, size_t size, const char* format, va_list args) {
    Out out{buffer, size};
    va_list ap;
    va_copy(ap, args);
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        Spec spec;
        for (++f;; ++f) {
            if (*f == '-') {
                spec.left = true;
            } else if (*f == '+') {
                spec.plus = true;
            } else if (*f == ' ') {
                spec.space = true;
            } else if (*f == '#') {
                spec.alternate = true;
            } else if (*f == '0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        if (*f == '*') {
            spec.width = arg<int>(ap);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = spec.width == INT32_MIN ? 0 : -spec.width;
            }
            ++f;
        } else {
            spec.width = parse_number(f);
        }
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                spec.precision = arg<int>(ap);
                spec.precision = spec.precision < 0 ? -1 : spec.precision;
                ++f;
            } else {
                spec.precision = parse_number(f);
            }
        }
        if (f[0] == 'h' && f[1] == 'h') {
            spec.length = 'H';
            f += 2;
        } else if (f[0] == 'l' && f[1] == 'l') {
            spec.length = 'L';
            f += 2;
        } else if (*f == 'h' || *f == 'l' || *f == 'j' || *f == 'z' || *f == 't') {
            spec.length = *f++;
        } else if (*f == 'L') {
            spec.length = 'D';
            ++f;
        }
        spec.conversion = *f;
        if (spec.left) {
            spec.zero = false;
        }
        switch (*f) {
        case 'd':
        case 'i': {
            int64_t v;
            // long, long long and intmax_t are read apart: their sizes differ on the device.
            // NOLINTBEGIN(bugprone-branch-clone)
            switch (spec.length) {
            case 'H':
                v = signed_char_value(arg<int>(ap));
                break;
            case 'h':
                v = static_cast<short>(arg<int>(ap));
                break;
            case 'l':
                v = arg<long>(ap);
                break;
            case 'L':
                v = arg<long long>(ap);
                break;
            case 'j':
                v = arg<intmax_t>(ap);
                break;
            case 'z': // the signed type of size_t's width
            case 't':
                v = arg<ptrdiff_t>(ap);
                break;
            default:
                v = arg<int>(ap);
                break;
            }
            // NOLINTEND(bugprone-branch-clone)
            uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
            format_integer(out, spec, magnitude, v < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t v;
            // long, long long and intmax_t are read apart: their sizes differ on the device.
            // NOLINTBEGIN(bugprone-branch-clone)
            switch (spec.length) {
            case 'H':
                v = static_cast<unsigned char>(arg<unsigned>(ap));
                break;
            case 'h':
                v = static_cast<unsigned short>(arg<unsigned>(ap));
                break;
            case 'l':
                v = arg<unsigned long>(ap);
                break;
            case 'L':
                v = arg<unsigned long long>(ap);
                break;
            case 'j':
                v = arg<uintmax_t>(ap);
                break;
            case 'z':
                v = arg<size_t>(ap);
                break;
            case 't':
                v = uint64_t(arg<ptrdiff_t>(ap));
                break;
            default:
                v = arg<unsigned>(ap);
                break;
            }
            // NOLINTEND(bugprone-branch-clone)
            format_integer(out, spec, v, false);
            break;
        }
        case 'p': {
            void* p = arg<void*>(ap);
            if (p == nullptr) {
                spec.zero = false;
                emit(out, spec, "", "(nil)", 5, 0);
            } else {
                spec.precision = -1;
                format_integer(out, spec, uintptr_t(p), false);
            }
            break;
        }
        case 'c': {
            char c = char(arg<int>(ap));
            spec.zero = false;
            emit(out, spec, "", &c, 1, 0);
            break;
        }
        case 's': {
            const char* s = arg<const char*>(ap);
            if (s == nullptr) {
                s = spec.precision < 0 || spec.precision >= 6 ? "(null)" : "";
            }
            size_t n = 0;
            while ((spec.precision < 0 || n < size_t(spec.precision)) && s[n] != '\0') {
                ++n;
            }
            spec.zero = false;
            emit(out, spec, "", s, n, 0);
            break;
        }
        case 'n': {
            void* p = arg<void*>(ap);
            // The count is stored in the width the length modifier names.
            // NOLINTBEGIN(bugprone-branch-clone)
            switch (spec.length) {
            case 'H':
                *static_cast<signed char*>(p) = static_cast<signed char>(out.length);
                break;
            case 'h':
                *static_cast<short*>(p) = static_cast<short>(out.length);
                break;
            case 'l':
                *static_cast<long*>(p) = long(out.length);
                break;
            case 'L':
                *static_cast<long long*>(p) = static_cast<long long>(out.length);
                break;
            case 'j':
                *static_cast<intmax_t*>(p) = intmax_t(out.length);
                break;
            case 'z':
                *static_cast<size_t*>(p) = out.length;
                break;
            case 't':
                *static_cast<ptrdiff_t*>(p) = ptrdiff_t(out.length);
                break;
            default:
                *static_cast<int*>(p) = int(out.length);
                break;
            }
            // NOLINTEND(bugprone-branch-clone)
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            double v = spec.length == 'D' ? double(arg<long double>(ap)) : arg<double>(ap);
            format_float(out, spec, v);
            break;
        }
        case '%':
            out.put('%');
            break;
        default:
            va_end(ap);
            if (size > 0) {
                buffer[out.length < size ? out.length : size - 1] = '\0';
            }
            return -1;
        }
    }
    va_end(ap);
    if (size > 0) {
        buffer[out.length < size ? out.length : size - 1] = '\0';
    }
    return int(out.length);
}
