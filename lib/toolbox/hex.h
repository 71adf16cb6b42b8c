// Hexadecimal characters to values.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0-9, A-F, a-f.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
bool hex_char_to_uint8(char hi, char lo, uint8_t* value);
// Pairs of characters into consecutive bytes until the string ends (an unpaired last character
// is ignored); false at the first invalid pair, the bytes before it written.
bool hex_chars_to_uint8(const char* str, uint8_t* bytes);

#ifdef __cplusplus
}
#endif
