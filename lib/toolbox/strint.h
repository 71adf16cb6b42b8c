// Integers from text, as strtoul would read them, with errors that say what was wrong.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,     // a second sign, or '-' for an unsigned target
    StrintParseAbsentError = 2,   // no digit
    StrintParseOverflowError = 3, // beyond the target type
} StrintParseError;

// Leading white space, one optional sign, a prefix ("0x" hexadecimal, "0b" binary, "0" octal;
// it selects the base when `base` is 0 and is skipped otherwise), then digits below the base.
// On success *out is set and *end points at the first character not used (either may be null).
StrintParseError strint_to_uint64(const char* str, char** end, uint64_t* out, uint8_t base);
StrintParseError strint_to_int64(const char* str, char** end, int64_t* out, uint8_t base);
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);
StrintParseError strint_to_int16(const char* str, char** end, int16_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
