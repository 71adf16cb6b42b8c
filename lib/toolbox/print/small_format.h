// The small formatter: the C library's printf conversions (flags, width and precision, the
// hh h l ll j z t L length modifiers; d i u o x X c s p n % f F e E g G a A) into a buffer, without
// allocating and with one fixed stack buffer for floating-point digits. Floating-point values
// are converted exactly and rounded to nearest, ties to even, as the C library does; up to
// SMALL_FORMAT_EXACT_DIGITS fraction or significant digits are computed, zeros follow.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMALL_FORMAT_EXACT_DIGITS 40

// vsnprintf's contract: at most size - 1 characters and a terminator are written (nothing when
// size is 0); the result is the length the whole text has, or -1 for an unknown conversion.
int small_format_v(char* buffer, size_t size, const char* format, va_list args);

#ifdef __cplusplus
}
#endif
