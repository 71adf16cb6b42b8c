// MD5 (RFC 1321) of a byte string, for the resource manifest's file hashes.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace md5 {

// Works on a padded copy of the input, 64 bytes at a time; h carries the state from one block to
// the next.
inline std::array<uint8_t, 16> digest(const uint8_t* data, size_t size) {
    static const uint32_t shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t k[64];
    for (int i = 0; i < 64; ++i) {
        // The constants are computed, with i + 1 in radians: for i = 0, sin(1) = 0.8414... times
        // 2^32 gives 0xD76AA478.
        k[i] = uint32_t(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
    }
    std::vector<uint8_t> m(data, data + size);
    m.push_back(0x80);
    // Zeros run up to 8 bytes short of a block end, leaving room for the length. A 55-byte input
    // is 56 with the 0x80 and needs none; a 56-byte input is 57 and gets 63, which makes two
    // blocks.
    while (m.size() % 64 != 56) {
        m.push_back(0);
    }
    // The length counts the input alone, in bits, without the padding, and goes in low byte first.
    const uint64_t bits = uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i) {
        m.push_back(uint8_t(bits >> (8 * i)));
    }
    uint32_t h[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            const uint8_t* p = &m[block + size_t(i) * 4];
            // Assembled by shifts, so the result does not depend on the host's byte order.
            w[i] =
                uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f = 0;
            int g = 0;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // Each group of 16 steps reads the words in its own order; here i = 16 takes word
                // 1, i = 17 word 6.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // Taken before the registers move, because it needs the old a.
            const uint32_t sum = a + f + k[i] + w[g];
            a = d;
            d = c;
            c = b;
            // A left rotation. The shifts run from 4 to 23, so neither half shifts by 0 or 32; b
            // still holds its old value here.
            b = b + (sum << shifts[i] | sum >> (32 - shifts[i]));
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    std::array<uint8_t, 16> out{};
    for (int i = 0; i < 16; ++i) {
        out[size_t(i)] = uint8_t(h[i / 4] >> (8 * (i % 4)));
    }
    return out;
}

// Gives 32 lowercase digits, high half of a byte first.
inline std::string hex(const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest(data.data(), data.size())) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

} // namespace md5
