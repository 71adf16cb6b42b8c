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

// A number written in pieces (digits straight from the digit buffer, runs of zeros), so that
// floating-point conversions need no second buffer for the whole text.
struct Piece {
    const char* text;
    size_t length;
    int zeros; // written after the text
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
        out.put(pieces[i].text, pieces[i].length);
        out.fill('0', pieces[i].zeros);
    }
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

constexpr int kWords = 36; // 1152 bits: the integer part below 2^1024, fractions of 1074 bits

struct Big {
    uint32_t w[kWords] = {};

    bool zero() const {
        for (uint32_t x : w) {
            if (x != 0) {
                return false;
            }
        }
        return true;
    }
    // this /= 10; the remainder.
    unsigned div10() {
        uint64_t rest = 0;
        for (int i = kWords - 1; i >= 0; --i) {
            uint64_t cur = rest << 32 | w[i];
            w[i] = uint32_t(cur / 10);
            rest = cur % 10;
        }
        return unsigned(rest);
    }
    void mul10() {
        uint64_t carry = 0;
        for (uint32_t& x : w) {
            uint64_t cur = uint64_t(x) * 10 + carry;
            x = uint32_t(cur);
            carry = cur >> 32;
        }
    }
    void set_shifted(uint64_t value, int shift) { // value << shift
        for (int bit = 0; bit < 64; ++bit) {
            if ((value >> bit) & 1) {
                int at = bit + shift;
                w[at / 32] |= 1u << (at % 32);
            }
        }
    }
    // Bits from `from` upwards, as a small number (the digit after a multiply by 10).
    unsigned take_from(int from) {
        unsigned digit = 0;
        for (int bit = from; bit < from + 4; ++bit) {
            if (w[bit / 32] >> (bit % 32) & 1) {
                digit |= 1u << (bit - from);
                w[bit / 32] &= ~(1u << (bit % 32));
            }
        }
        return digit;
    }
};

// The decimal digits of |v|: integer digits first, then fraction digits, produced in order.
class Digits {
  public:
    explicit Digits(double v) {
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
        if (exponent >= 0) {
            integer_.set_shifted(mantissa, exponent);
        } else {
            fraction_bits_ = -exponent;
            if (fraction_bits_ < 64) {
                integer_.set_shifted(mantissa >> fraction_bits_, 0);
                fraction_.set_shifted(mantissa & ((uint64_t(1) << fraction_bits_) - 1), 0);
            } else {
                fraction_.set_shifted(mantissa, 0);
            }
        }
        while (!integer_.zero() && integer_count_ < int(sizeof integer_digits_)) {
            integer_digits_[integer_count_++] = char('0' + integer_.div10());
        }
    }

    int integer_count() const { return integer_count_; }
    // Digit i of the integer part, most significant first.
    char integer_digit(int i) const { return integer_digits_[integer_count_ - 1 - i]; }
    char next_fraction_digit() {
        if (pending_ != 0) {
            char c = pending_;
            pending_ = 0;
            return c;
        }
        if (fraction_bits_ == 0) {
            return '0';
        }
        fraction_.mul10();
        return char('0' + fraction_.take_from(fraction_bits_));
    }
    bool fraction_rest_zero() const { return pending_ == 0 && fraction_.zero(); }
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
    Big integer_;
    Big fraction_;
    int fraction_bits_ = 0;
    char integer_digits_[310];
    int integer_count_ = 0;
    char pending_ = 0; // a fraction digit read ahead
};

// Digits rounded to `count` places, ties to even; `digits` receives them (with room for one
// more when the rounding carries into a new leading digit, which the return value reports).
struct Rounded {
    char digits[320 + SMALL_FORMAT_EXACT_DIGITS];
    int count;
    bool carried;
};

// Rounds the digit stream taken from `d`: `skip` leading digits are dropped first (the zeros
// of a value below 1 for %e), `keep` digits are kept.
void round_digits(Digits& d, int keep, Rounded& r) {
    // The stream: integer digits, then fraction digits.
    int integer = d.integer_count();
    int taken = 0;
    auto next = [&]() -> char {
        char c = taken < integer ? d.integer_digit(taken) : d.next_fraction_digit();
        ++taken;
        return c;
    };
    int exact = keep < int(sizeof r.digits) - 1 ? keep : int(sizeof r.digits) - 1;
    for (int i = 0; i < exact; ++i) {
        r.digits[i] = next();
    }
    char following = next();
    bool sticky = false;
    for (int i = taken; i < integer; ++i) {
        sticky = sticky || d.integer_digit(i) != '0';
    }
    sticky = sticky || !d.fraction_rest_zero();
    bool up = following > '5' ||
              (following == '5' && (sticky || (exact > 0 && (r.digits[exact - 1] - '0') % 2 == 1)));
    r.count = exact;
    r.carried = false;
    if (up) {
        int i = exact - 1;
        for (; i >= 0 && r.digits[i] == '9'; --i) {
            r.digits[i] = '0';
        }
        if (i >= 0) {
            ++r.digits[i];
        } else {
            memmove(r.digits + 1, r.digits, size_t(exact));
            r.digits[0] = '1';
            r.count = exact + 1;
            r.carried = true;
        }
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
    int integer = d.integer_count() > 0 ? d.integer_count() : 0;
    int capped = precision < SMALL_FORMAT_EXACT_DIGITS ? precision : SMALL_FORMAT_EXACT_DIGITS;
    Rounded r;
    round_digits(d, integer + capped, r);
    int int_digits = integer + (r.carried ? 1 : 0);
    int fraction = precision;
    const char* frac = r.digits + int_digits;
    int frac_available = r.count - int_digits;
    if (trim) {
        while (fraction > 0 && (fraction > frac_available || frac[fraction - 1] == '0')) {
            --fraction;
        }
    }
    int exact_fraction = fraction < frac_available ? fraction : frac_available;
    // Digits past the exact ones are zeros.
    Piece pieces[] = {
        {int_digits > 0 ? r.digits : "0", int_digits > 0 ? size_t(int_digits) : 1, 0},
        {".", fraction > 0 || spec.alternate ? size_t(1) : 0, 0},
        {frac, size_t(exact_fraction), fraction - exact_fraction},
    };
    emit_pieces(out, spec, sign, pieces, 3);
}

// Significant digits and the decimal exponent of the first one (value 0 gives exponent 0).
int scientific_digits(double v, int significant, Rounded& r) {
    Digits d(v);
    int exponent = d.integer_count() - 1;
    if (d.integer_count() == 0) {
        if (v == 0) {
            for (int i = 0; i < significant && i < int(sizeof r.digits); ++i) {
                r.digits[i] = '0';
            }
            r.count = significant < int(sizeof r.digits) ? significant : int(sizeof r.digits);
            r.carried = false;
            return 0;
        }
        exponent = -1 - d.skip_leading_zeros();
    }
    round_digits(d, significant, r);
    if (r.carried) {
        ++exponent;
        --r.count; // keep the same number of significant digits (the last is a 0)
    }
    return exponent;
}

void format_exponent(Out& out, const Spec& spec, double v, int precision, const char* sign,
                     bool trim, bool upper) {
    int capped = precision < SMALL_FORMAT_EXACT_DIGITS ? precision : SMALL_FORMAT_EXACT_DIGITS;
    Rounded r;
    int exponent = scientific_digits(v, capped + 1, r);
    int fraction = precision;
    int available = r.count - 1;
    if (trim) {
        while (fraction > 0 && (fraction > available || r.digits[fraction] == '0')) {
            --fraction;
        }
    }
    int exact = fraction < available ? fraction : available;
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
    Piece pieces[] = {
        {r.digits, 1, 0},
        {".", fraction > 0 || spec.alternate ? size_t(1) : 0, 0},
        {r.digits + 1, size_t(exact), fraction - exact},
        {tail, n, 0},
    };
    emit_pieces(out, spec, sign, pieces, 4);
}

// %g's choice: the exponent after rounding to p significant digits. A function of its own, so
// that its digits are off the stack before the value is formatted.
__attribute__((noinline)) int g_exponent(double v, int p) {
    Rounded r;
    int capped = p < SMALL_FORMAT_EXACT_DIGITS + 1 ? p : SMALL_FORMAT_EXACT_DIGITS + 1;
    return scientific_digits(v, capped, r);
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
        {body, 1, 0},
        {".", digits > 0 || zeros > 0 || spec.alternate ? size_t(1) : 0, 0},
        {body + 1, size_t(digits), zeros},
        {tail, n, 0},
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
