/*
 * Fills static buffers with repeatable pseudo-random input and runs small integer workloads over
 * them, each folding its result into a 32-bit checksum. calibration_prepare must run before the
 * kernels, because they read the tables, streams and sizes it leaves behind. All input comes from
 * one shared generator, so adding, removing or reordering a draw changes the data made after it
 * and the checksums that depend on it. The kernels leave their prepared input untouched and write
 * only to work buffers, so they do not depend on each other's order. Callers reach them through
 * the table at the end.
 */
#include "kernels.h"

namespace {

constexpr size_t kDataBytes = 4096;
uint8_t g_data[kDataBytes];
uint32_t g_crc_table[256];

constexpr size_t kSortCount = 192;
// Kept as prepared; the sort works on a copy in g_sorting, so each run starts from the same
// disorder.
uint32_t g_unsorted[kSortCount];
uint32_t g_sorting[kSortCount];

constexpr size_t kPackedBytes = 1024;
uint8_t g_packed[kPackedBytes];
size_t g_packed_size;
constexpr size_t kUnpackedBytes = 4096;
uint8_t g_unpacked[kUnpackedBytes];

constexpr int kFrameWidth = 160;
constexpr int kFrameHeight = 80;
uint8_t g_frame[kFrameWidth * kFrameHeight / 2]; // 4 bits a pixel
uint8_t g_glyphs[96][8];                         // 8 x 8, one bit a pixel

char g_manifest[2048];
size_t g_manifest_size;

uint8_t g_packets[2048];
size_t g_packets_size;

// The generator's state must not be zero, since shifts and exclusive-ors of zero give zero
// forever. A fixed start makes host and target produce the same inputs.
uint32_t g_random = 0x12345678u;
uint32_t next_random() {
    g_random ^= g_random << 13;
    g_random ^= g_random >> 17;
    g_random ^= g_random << 5;
    return g_random;
}

// Copies without a terminating zero and keeps one byte of the capacity unused; text that does not
// fit is cut off. The caller's position doubles as the length.
void append(char* to, size_t& at, size_t capacity, const char* text) {
    while (*text != 0 && at + 1 < capacity) {
        to[at++] = *text++;
    }
}

// Collects digits from the lowest up, then writes them in reverse: 305 is stored as 5, 0, 3. The
// do loop makes zero come out as one digit, and 12 places are enough for the ten digits of the
// largest 32-bit value.
void append_number(char* to, size_t& at, size_t capacity, uint32_t value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && at + 1 < capacity) {
        to[at++] = digits[--n];
    }
}

} // namespace

extern "C" {

// The generator is not reset here, so a second call would produce different inputs and thus
// different checksums. Call it once, before the first kernel.
void calibration_prepare(void) {
    for (size_t i = 0; i < kDataBytes; ++i) {
        g_data[i] = uint8_t(next_random());
    }
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            // Eight shift steps for one byte value, with the same polynomial as
            // kernel_crc32_bitwise. For n = 128, seven shifts leave 1 and the eighth gives
            // 0xEDB88320, so that is entry 128.
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        g_crc_table[n] = c;
    }
    for (size_t i = 0; i < kSortCount; ++i) {
        g_unsorted[i] = next_random() % 100000;
    }
    // A stream of literals (tag 0, length, bytes) and back-references (tag 1, distance,
    // length), as a dictionary coder writes them.
    size_t at = 0;
    size_t produced = 0;
    // The longest entry takes 10 packed bytes, so the margin of 20 prevents an overrun. An entry
    // adds at most 32 output bytes, so the total ends at 4031 + 32 = 4063 or less and the decoder
    // does not reach its 4096-byte limit.
    while (at + 20 < kPackedBytes && produced < kUnpackedBytes - 64) {
        // Distances go up to 16, so literals must supply the first 16 output bytes; after that,
        // every back-reference points at data already produced.
        if (produced < 16 || next_random() % 3 == 0) {
            const uint8_t length = uint8_t(1 + next_random() % 8);
            g_packed[at++] = 0;
            g_packed[at++] = length;
            for (uint8_t i = 0; i < length; ++i) {
                g_packed[at++] = uint8_t('a' + next_random() % 26);
            }
            produced += length;
        } else {
            g_packed[at++] = 1;
            g_packed[at++] = uint8_t(1 + next_random() % 16);
            // Lengths run from 3 to 32 and may exceed the distance, which makes the decoder repeat
            // bytes it has just written.
            const uint8_t length = uint8_t(3 + next_random() % 30);
            g_packed[at++] = length;
            produced += length;
        }
    }
    g_packed_size = at;
    for (int c = 0; c < 96; ++c) {
        for (int row = 0; row < 8; ++row) {
            g_glyphs[c][row] = uint8_t(next_random());
        }
    }
    at = 0;
    append(g_manifest, at, sizeof g_manifest, "{\n");
    // An entry is at most 71 characters, so 24 of them and the braces need no more than 24 * 71 +
    // 4 = 1708 of the 2048 bytes and nothing is cut off.
    for (int entry = 0; entry < 24; ++entry) {
        append(g_manifest, at, sizeof g_manifest, "  \"file");
        append_number(g_manifest, at, sizeof g_manifest, uint32_t(entry));
        append(g_manifest, at, sizeof g_manifest, "\": { \"size\": ");
        append_number(g_manifest, at, sizeof g_manifest, next_random() % 1000000);
        append(g_manifest, at, sizeof g_manifest, ", \"crc\": ");
        append_number(g_manifest, at, sizeof g_manifest, next_random());
        append(g_manifest, at, sizeof g_manifest, ", \"type\": \"resource\" },\n");
    }
    append(g_manifest, at, sizeof g_manifest, "}\n");
    g_manifest_size = at;
    // Packets: mark, length, sequence, type, data, checksum; some with a wrong checksum.
    at = 0;
    // A packet takes length + 1 bytes, 32 at most, so a margin of 40 leaves room for a whole one.
    while (at + 40 < sizeof g_packets) {
        const size_t start = at;
        // Counts everything after the mark: the length, sequence, type and checksum bytes plus the
        // data. A value of 4 therefore means a packet without data.
        const uint8_t length = uint8_t(4 + next_random() % 28);
        g_packets[at++] = 0x01;
        g_packets[at++] = uint8_t(32 + length);
        g_packets[at++] = uint8_t(32 + (start / 40) % 64);
        g_packets[at++] = uint8_t("DYNSZB"[next_random() % 6]);
        uint32_t sum = 0;
        // Starts at 1 because the mark is not part of the sum; the receiver likewise clears its
        // sum at the mark.
        for (size_t i = 1; i < 4; ++i) {
            sum += g_packets[start + i];
        }
        for (uint8_t i = 0; i < length - 4; ++i) {
            const auto byte = uint8_t(33 + next_random() % 90);
            g_packets[at++] = byte;
            sum += byte;
        }
        // Folds bits 6 and 7 of the sum into the low six bits and adds 32. A sum of 200 gives 200
        // + 3 = 203, then 203 & 63 = 11, and the byte is 43. kernel_packets must use the same
        // formula.
        const auto check = uint8_t(32 + ((sum + ((sum & 192) >> 6)) & 63));
        g_packets[at++] = next_random() % 8 == 0 ? uint8_t(check ^ 1) : check;
    }
    g_packets_size = at;
}

__attribute__((noinline)) uint32_t kernel_crc32_table(void) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < kDataBytes; ++i) {
        crc = g_crc_table[(crc ^ g_data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Covers only the first 1024 bytes, so its checksum differs from that of the table kernel, which
// covers all 4096.
__attribute__((noinline)) uint32_t kernel_crc32_bitwise(void) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < 1024; ++i) {
        crc ^= g_data[i];
        for (int k = 0; k < 8; ++k) {
            if ((crc & 1u) != 0) {
                crc = (crc >> 1) ^ 0xEDB88320u;
            } else {
                crc >>= 1;
            }
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

__attribute__((noinline)) uint32_t kernel_insertion_sort(void) {
    for (size_t i = 0; i < kSortCount; ++i) {
        g_sorting[i] = g_unsorted[i];
    }
    for (size_t i = 1; i < kSortCount; ++i) {
        const uint32_t value = g_sorting[i];
        size_t j = i;
        // The test of j comes first so that g_sorting[-1] is not read. The strict comparison stops
        // at equal values, which saves needless moves.
        while (j > 0 && g_sorting[j - 1] > value) {
            g_sorting[j] = g_sorting[j - 1];
            --j;
        }
        g_sorting[j] = value;
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < kSortCount; ++i) {
        // Multiplying by 31 makes the sum depend on the order, so a wrongly sorted result would
        // very likely show; a plain sum would not change.
        sum = sum * 31 + g_sorting[i];
    }
    return sum;
}

__attribute__((noinline)) uint32_t kernel_lz_decode(void) {
    size_t in = 0;
    size_t out = 0;
    while (in < g_packed_size) {
        const uint8_t tag = g_packed[in++];
        if (tag == 0) {
            const uint8_t length = g_packed[in++];
            for (uint8_t i = 0; i < length && out < kUnpackedBytes; ++i) {
                g_unpacked[out++] = g_packed[in++];
            }
        } else {
            const size_t distance = g_packed[in++];
            const uint8_t length = g_packed[in++];
            for (uint8_t i = 0; i < length && out < kUnpackedBytes; ++i) {
                // Must copy byte by byte, because source and destination may overlap: after "ab",
                // distance 2 and length 5 append "ababa". A distance reaching before the start of
                // the output yields zero.
                g_unpacked[out] = out >= distance ? g_unpacked[out - distance] : 0;
                ++out;
            }
        }
    }
    uint32_t sum = uint32_t(out);
    for (size_t i = 0; i < out; ++i) {
        sum = (sum << 1 | sum >> 31) ^ g_unpacked[i];
    }
    return sum;
}

// Draws lines of text into a 4-bit grey frame: every set bit of a glyph becomes a pixel of
// level 15, at its nibble.
__attribute__((noinline)) uint32_t kernel_render(void) {
    for (size_t i = 0; i < sizeof g_frame; ++i) {
        g_frame[i] = 0;
    }
    const char* text = "Update 3 of 7: resources.tar 42% 00:17";
    for (int line = 0; line < 8; ++line) {
        int x = 2;
        // Characters are 8 pixels wide but advance by 6, so neighbours share two columns. The last
        // one that fits starts at x = 152, which draws the first 26 characters of the text.
        for (const char* c = text; *c != 0 && x + 8 <= kFrameWidth; ++c, x += 6) {
            const uint8_t* glyph = g_glyphs[(*c - 32) & 95];
            for (int row = 0; row < 8; ++row) {
                const int y = line * 10 + row;
                for (int col = 0; col < 8; ++col) {
                    if ((glyph[row] >> (7 - col)) & 1) {
                        const int px = x + col;
                        uint8_t& cell = g_frame[(y * kFrameWidth + px) / 2];
                        // Two pixels share a byte: even x is the high nibble, odd x the low one.
                        // The mask keeps the neighbour, so px = 5 in row 0 changes only the low
                        // nibble of byte 2.
                        cell = (px & 1) != 0 ? uint8_t((cell & 0xF0) | 0x0F)
                                             : uint8_t((cell & 0x0F) | 0xF0);
                    }
                }
            }
        }
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof g_frame; ++i) {
        sum = sum * 33 + g_frame[i];
    }
    return sum;
}

// A tokenizer over a JSON manifest: counts keys and strings, adds up the numbers.
__attribute__((noinline)) uint32_t kernel_parse_manifest(void) {
    uint32_t keys = 0;
    uint32_t strings = 0;
    uint32_t numbers = 0;
    uint32_t depth = 0;
    size_t i = 0;
    while (i < g_manifest_size) {
        const char c = g_manifest[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < g_manifest_size && g_manifest[end] != '"') {
                // A backslash skips the next character too, so an escaped quote does not end the
                // string. This can carry end past the input, hence the bounds checks that follow.
                end += g_manifest[end] == '\\' ? 2 : 1;
            }
            size_t after = end + 1;
            while (after < g_manifest_size &&
                   (g_manifest[after] == ' ' || g_manifest[after] == '\n')) {
                ++after;
            }
            // Only the next character after blanks tells a key from a string value. The prepared
            // manifest has four keys and one string value per entry, 96 and 24 in all.
            if (after < g_manifest_size && g_manifest[after] == ':') {
                ++keys;
            } else {
                ++strings;
            }
            // Jumps past the closing quote, so digits inside a string, as in "file12", are not
            // added to the numbers.
            i = end + 1;
        } else if (c >= '0' && c <= '9') {
            uint32_t value = 0;
            while (i < g_manifest_size && g_manifest[i] >= '0' && g_manifest[i] <= '9') {
                value = value * 10 + uint32_t(g_manifest[i] - '0');
                ++i;
            }
            numbers += value;
        } else {
            if (c == '{') {
                ++depth;
            } else if (c == '}') {
                --depth;
            }
            ++i;
        }
    }
    return keys * 1000003u + strings * 101u + numbers + depth;
}

// A packet receiver's state machine, byte by byte: mark, length, sequence, type, data,
// checksum; counts the good and the bad packets.
__attribute__((noinline)) uint32_t kernel_packets(void) {
    enum class State { Mark, Length, Sequence, Type, Data, Check };
    State state = State::Mark;
    uint32_t good = 0;
    uint32_t bad = 0;
    uint32_t sum = 0;
    uint32_t left = 0;
    uint32_t types = 0;
    for (size_t i = 0; i < g_packets_size; ++i) {
        const uint8_t byte = g_packets[i];
        switch (state) {
        case State::Mark:
            if (byte == 0x01) {
                state = State::Length;
                sum = 0;
            }
            break;
        case State::Length:
            // Removes the offset of 32 and the four bytes that are not data. Prepared length bytes
            // run from 36 to 63, leaving 0 to 27; a byte below 36 would wrap to a huge count.
            left = uint32_t(byte) - 32 - 4;
            sum += byte;
            state = State::Sequence;
            break;
        case State::Sequence:
            sum += byte;
            state = State::Type;
            break;
        case State::Type:
            sum += byte;
            switch (byte) {
            case 'D':
                types += 1;
                break;
            case 'Y':
                types += 3;
                break;
            case 'N':
                types += 5;
                break;
            case 'S':
                types += 7;
                break;
            default:
                types += 11;
                break;
            }
            // A packet without data must skip State::Data, where the decrement would wrap zero
            // around and swallow the following packets.
            state = left != 0 ? State::Data : State::Check;
            break;
        case State::Data:
            sum += byte;
            if (--left == 0) {
                state = State::Check;
            }
            break;
        case State::Check:
            if (byte == uint8_t(32 + ((sum + ((sum & 192) >> 6)) & 63))) {
                ++good;
            } else {
                ++bad;
            }
            state = State::Mark;
            break;
        }
    }
    // The parts may carry into one another; the value serves for comparison and is not meant to be
    // taken apart.
    return good * 65536 + bad * 256 + types;
}

const CalibrationEntry calibration_kernels[] = {
    {"kernel_crc32_table", kernel_crc32_table},
    {"kernel_crc32_bitwise", kernel_crc32_bitwise},
    {"kernel_insertion_sort", kernel_insertion_sort},
    {"kernel_lz_decode", kernel_lz_decode},
    {"kernel_render", kernel_render},
    {"kernel_parse_manifest", kernel_parse_manifest},
    {"kernel_packets", kernel_packets},
};
// Derived from the table, so a new kernel needs only its entry there to be run by both mains.
const unsigned calibration_kernel_count =
    sizeof calibration_kernels / sizeof calibration_kernels[0];

} // extern "C"
