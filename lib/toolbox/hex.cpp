/*
 * Decodes hexadecimal text in three layers: a character to a nibble, two nibbles to a byte, a
 * string to bytes. A false result from a lower layer passes straight up, and an output is written
 * only after its characters have proved valid.
 */
#include "toolbox/hex.h"

#include "core/check.h"

extern "C" {

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    mavo_check(nibble != nullptr);
    if (c >= '0' && c <= '9') {
        *nibble = uint8_t(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *nibble = uint8_t(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *nibble = uint8_t(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char hi, char lo, uint8_t* value) {
    mavo_check(value != nullptr);
    uint8_t h = 0;
    uint8_t l = 0;
    if (!hex_char_to_hex_nibble(hi, &h) || !hex_char_to_hex_nibble(lo, &l)) {
        return false;
    }
    *value = uint8_t(h << 4 | l);
    return true;
}

bool hex_chars_to_uint8(const char* str, uint8_t* bytes) {
    mavo_check(str != nullptr && bytes != nullptr);
    // str[1] is read only when str[0] is not the terminator. The output needs room for half the
    // string's length.
    for (; str[0] != '\0' && str[1] != '\0'; str += 2) {
        if (!hex_char_to_uint8(str[0], str[1], bytes++)) {
            return false;
        }
    }
    return true;
}

} // extern "C"
