// The small utilities: paths, integer parsing, hexadecimal, CRC-32, the bit reader, run-length
// decoding, filters, precise timers and the C library's assertion hook.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "toolbox/bit_queue.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/dsp.h"
#include "toolbox/hex.h"
#include "toolbox/json_heap.h"
#include "toolbox/path.h"
#include "toolbox/precise_timer.h"
#include "toolbox/rle.h"
#include "toolbox/strint.h"
#include "toolbox_fakes.h"

// Declared by hand with C linkage so that the test can call the assertion hook directly, without a
// failing assert().
extern "C" void __assert_func(const char*, int, const char*, const char*);

namespace {

using toolboxtest::fakes;

// Owns one string for a scope and frees it even when an ASSERT leaves the test early. Don't copy
// it: both copies would free the same string.
struct Str {
    MavoString* s = mavo_string_alloc();
    ~Str() { mavo_string_free(s); }
    std::string str() const { return mavo_string_get_cstr(s); }
};

// Surrounding white space and trailing slashes go first, then the last component is cut off:
// "\t/ext/a/b//\r\n" becomes "/ext/a/b" and then "/ext/a". A name without a slash stays whole,
// while "/file" leaves an empty string.
TEST(Path, Dirname) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/ext/dir/file.txt ", "/ext/dir"}, {"name", "name"}, {"/ext/dir/", "/ext"},
        {"\t/ext/a/b//\r\n", "/ext/a"},     {"/file", ""},    {"", ""},
    };
    for (const auto& c : cases) {
        Str d;
        path_extract_dirname(c.in, d.s);
        EXPECT_EQ(d.str(), c.out) << "'" << c.in << "'";
    }
}

// Both functions run over one table, because appending in place must give the same text as
// building a new string. An empty suffix still gets its slash: "/ext" becomes "/ext/".
TEST(Path, AppendAndConcatPutOneSlashBetween) {
    struct {
        const char* path;
        const char* suffix;
        const char* out;
    } cases[] = {
        {"/ext/res/", "/a/b.txt", "/ext/res/a/b.txt"},
        {"/ext/res", "a", "/ext/res/a"},
        {" /ext/res// ", " /dir/ ", "/ext/res/dir"},
        {"/ext", "", "/ext/"},
    };
    for (const auto& c : cases) {
        Str out;
        path_concat(c.path, c.suffix, out.s);
        EXPECT_EQ(out.str(), c.out);
        Str appended;
        mavo_string_set_str(appended.s, c.path);
        path_append(appended.s, c.suffix);
        EXPECT_EQ(appended.str(), c.out);
    }
}

// Base 0 takes the base from the prefix: 0x is 16, 0b is 2, a leading 0 is 8, and anything else is
// 10. Parsing stops at the first character that is no digit in that base, which is not an error
// once a digit has been read.
TEST(Strint, Uint32) {
    struct Case {
        const char* in;
        uint8_t base;
        StrintParseError err;
        uint32_t value;
        size_t used;
    } cases[] = {
        {"  42:rest", 0, StrintParseNoError, 42, 4},
        {"-1", 0, StrintParseSignError, 0, 0},
        {"+-1", 0, StrintParseSignError, 0, 0},
        {"4294967296", 0, StrintParseOverflowError, 0, 0},
        {"4294967295", 0, StrintParseNoError, 4294967295u, 10},
        {"0x1F", 0, StrintParseNoError, 31, 4},
        {"0XfF", 0, StrintParseNoError, 255, 4},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"017", 0, StrintParseNoError, 15, 3},
        {"0", 0, StrintParseNoError, 0, 1},
        {"09", 0, StrintParseNoError, 0, 1}, // octal: the 9 is not a digit
        {"0x", 0, StrintParseAbsentError, 0, 0},
        {"abc", 0, StrintParseAbsentError, 0, 0},
        {"", 0, StrintParseAbsentError, 0, 0},
        {"ff", 16, StrintParseNoError, 255, 2},
        {"0x10", 10, StrintParseNoError, 10, 4}, // prefix skipped, base kept
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"\t\n+7", 0, StrintParseNoError, 7, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // A value that no case expects, so the check below can tell that a failed parse left the
        // output untouched.
        uint32_t v = 12345;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.in, &end, &v, c.base), c.err);
        if (c.err == StrintParseNoError) {
            EXPECT_EQ(v, c.value);
            // The count runs from the start of the string and includes spaces, sign and prefix: "
            // 42:rest" stops at the colon, after 4 characters.
            EXPECT_EQ(size_t(end - c.in), c.used);
        } else {
            EXPECT_EQ(v, 12345u);
        }
    }
}

// The limits are tested from both sides, because the negative range reaches one further than the
// positive: -2147483648 fits 32 bits and 2147483648 does not. A null end pointer is accepted
// throughout.
TEST(Strint, SignedAndOtherWidths) {
    int32_t i = 0;
    EXPECT_EQ(strint_to_int32("-2147483648", nullptr, &i, 0), StrintParseNoError);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(strint_to_int32("2147483648", nullptr, &i, 0), StrintParseOverflowError);
    EXPECT_EQ(strint_to_int32("-2147483649", nullptr, &i, 0), StrintParseOverflowError);
    int16_t s = 0;
    // The sign comes before the prefix, and the base is still detected.
    EXPECT_EQ(strint_to_int16("-0x10", nullptr, &s, 0), StrintParseNoError);
    EXPECT_EQ(s, -16);
    uint16_t u = 0;
    EXPECT_EQ(strint_to_uint16("65536", nullptr, &u, 0), StrintParseOverflowError);
    uint64_t big = 0;
    EXPECT_EQ(strint_to_uint64("18446744073709551615", nullptr, &big, 10), StrintParseNoError);
    EXPECT_EQ(big, UINT64_MAX);
    EXPECT_EQ(strint_to_uint64("18446744073709551616", nullptr, &big, 10),
              StrintParseOverflowError);
    int64_t neg = 0;
    EXPECT_EQ(strint_to_int64("-9223372036854775808", nullptr, &neg, 10), StrintParseNoError);
    EXPECT_EQ(neg, INT64_MIN);
}

// Two characters make one byte, high nibble first, in either letter case.
TEST(Hex, CharactersToBytes) {
    uint8_t bytes[4] = {};
    EXPECT_TRUE(hex_chars_to_uint8("0A1b", bytes));
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x1B);
    uint8_t more[4] = {};
    // The pair "0G" stops the conversion, so the output is partly filled when the result is false,
    // and the "11" after it is not converted.
    EXPECT_FALSE(hex_chars_to_uint8("FF0G11", more));
    EXPECT_EQ(more[0], 0xFF); // written before the bad pair
    EXPECT_EQ(more[2], 0x00);
    uint8_t odd[2] = {};
    EXPECT_TRUE(hex_chars_to_uint8("abc", odd)); // the unpaired c is ignored
    EXPECT_EQ(odd[0], 0xAB);
    EXPECT_EQ(odd[1], 0);
    uint8_t nibble = 0;
    EXPECT_TRUE(hex_char_to_hex_nibble('f', &nibble));
    EXPECT_EQ(nibble, 15);
    EXPECT_FALSE(hex_char_to_hex_nibble('g', &nibble));
}

// The first argument is the CRC of the bytes before the buffer, with 0 for none. Passing one
// result into the next call therefore equals one call over the joined data, and an empty buffer
// returns 0.
TEST(Crc32, StandardCheckValueAndChaining) {
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0u);
}

// The context is the test's vector, so the order and number of the calls can be checked as well as
// the values.
void record_percent(uint8_t percent, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(percent);
}

TEST(Crc32, FileFromItsStartWithProgress) {
    Storage storage;
    // Four whole blocks of 512 bytes and a tail of 100. Percentages round down: 512 * 100 / 2148
    // gives 23 and 2048 * 100 / 2148 gives 95. The tail counts in the CRC but makes no progress
    // call.
    std::vector<uint8_t> data(2048 + 100);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 7);
    }
    storage.files["/ext/f.bin"] = data;
    File* f = storage_file_alloc(&storage);
    ASSERT_TRUE(storage_file_open(f, "/ext/f.bin", FSAM_READ, FSOM_OPEN_EXISTING));
    storage_file_seek(f, 1000, true); // the CRC starts from 0 whatever the position
    std::vector<int> percents;
    EXPECT_EQ(crc32_calc_file(f, record_percent, &percents),
              crc32_calc_buffer(0, data.data(), data.size()));
    EXPECT_EQ(percents, (std::vector<int>{23, 47, 71, 95})); // after each whole 512-byte block
    storage_file_free(f);
}

// Bits come from the top of each byte downwards, and a read may cross a byte border: 12 bits of AB
// CD are ABC.
TEST(BitQueue, MostSignificantBitFirst) {
    const uint8_t bytes[] = {0xAB, 0xCD};
    BitQ q;
    bit_queue_init(&q, bytes, 16);
    EXPECT_EQ(bit_queue_read(&q, 12), 0xABCu);
    EXPECT_FALSE(bit_queue_end(&q));
    // A short read returns the remaining bits right-aligned, 0xD and not 0xD0.
    EXPECT_EQ(bit_queue_read(&q, 8), 0xDu); // only 4 bits were left
    EXPECT_TRUE(bit_queue_end(&q));

    const uint8_t five[] = {0xFF, 0x00, 0xFF, 0x00, 0x80};
    // 33 bits need a fifth byte, of which just the top bit belongs to the queue.
    bit_queue_init(&q, five, 33);
    EXPECT_EQ(q.size_bytes, 5u);
    // 32 bits is the widest read. The bit after it is the top one of 0x80.
    EXPECT_EQ(bit_queue_read(&q, 32), 0xFF00FF00u);
    EXPECT_EQ(bit_queue_read(&q, 1), 1u);
    EXPECT_TRUE(bit_queue_end(&q));
}

TEST(BitQueueDeath, WiderThan32BitsIsAFatalCheck) {
    const uint8_t bytes[8] = {};
    BitQ q;
    // The queue holds 64 bits, so it is the width of the read that trips the check and not a lack
    // of data.
    bit_queue_init(&q, bytes, 64);
    EXPECT_DEATH(bit_queue_read(&q, 33), "mavo_check failed");
}

TEST(Rle, LiteralAndRepeatedRuns) {
    // A set top bit announces literal blocks and the low seven bits count them: 0x83 copies three.
    // Without the top bit, the one block that follows is repeated: 0x02 'x' gives "xx".
    const uint8_t src[] = {0x83, 'a', 'b', 'c', 0x02, 'x'};
    uint8_t dest[8] = {};
    size_t n = 0;
    ASSERT_TRUE(rle_decompress(src, sizeof src, dest, sizeof dest, 1, &n));
    EXPECT_EQ(std::string(dest, dest + n), "abcxx");

    // With blocks of 2 bytes the counts are in blocks: 0x03 writes {1, 2} three times and 0x81
    // copies the single block {9, 8}. The 8 bytes fill the output exactly, which is allowed.
    const uint8_t blocks[] = {0x03, 1, 2, 0x81, 9, 8};
    uint8_t out[8] = {};
    ASSERT_TRUE(rle_decompress(blocks, sizeof blocks, out, sizeof out, 2, &n));
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 1, 2, 1, 2, 9, 8}));

    uint8_t small[4];
    EXPECT_FALSE(rle_decompress(src, sizeof src, small, sizeof small, 1, &n)); // passes dest_len
    // Five literals are announced and two are there.
    const uint8_t cut_literal[] = {0x85, 'a', 'b'};
    EXPECT_FALSE(rle_decompress(cut_literal, sizeof cut_literal, dest, sizeof dest, 1, &n));
    // A repeat count with no block after it.
    const uint8_t cut_block[] = {0x02};
    EXPECT_FALSE(rle_decompress(cut_block, sizeof cut_block, dest, sizeof dest, 1, &n));
}

TEST(Dsp, LowPassAndKernels) {
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 20.0f, 0.25f), 12.5f); // 0.25 * 20 + 0.75 * 10
    float k[9];
    // Weights are stored row by row: 4 is the centre, 5 its right neighbour, 7 the one below and 8
    // the diagonal. A shift of -0.25 in x leaves 0.75 in the centre and gives 0.25 to the right.
    dsp_2d_kernel_subpixel_translate(3, k, -0.25f, 0.0f);
    EXPECT_FLOAT_EQ(k[4], 0.75f);
    EXPECT_FLOAT_EQ(k[5], 0.25f);
    EXPECT_TRUE(dsp_2d_kernel_is_normalized(3, k));
    // Half a pixel in both directions multiplies the weights: 0.5 * 0.5 = 0.25 for each of the
    // four pixels.
    dsp_2d_kernel_subpixel_translate(3, k, -0.5f, -0.5f);
    EXPECT_FLOAT_EQ(k[4], 0.25f);
    EXPECT_FLOAT_EQ(k[5], 0.25f);
    EXPECT_FLOAT_EQ(k[7], 0.25f);
    EXPECT_FLOAT_EQ(k[8], 0.25f);
    // The four quarters already add up to 1, so the extra 0.5 breaks the normalization.
    k[0] = 0.5f;
    EXPECT_FALSE(dsp_2d_kernel_is_normalized(3, k));
}

TEST(Dsp, KernelApplyInFixedPoint) {
    // A 6 x 6 source of 4-byte pixels; the kernel reads one pixel beyond every mapped one.
    std::vector<uint8_t> src(6 * 6 * 4);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = uint8_t(i);
    }
    // The pointer skips one row and one column of 4-byte pixels, 28 bytes. The stride stays 6
    // while the width is 4, which leaves a ring of readable pixels around the image for the
    // kernel's edge reads.
    DspImageBuffer s{src.data() + (6 + 1) * 4, 4, 6, 4, 4}; // the inner 4 x 4
    // The fill value shows that target pixels without a source are written as 0 and not left
    // alone.
    std::vector<uint8_t> dst(3 * 3 * 4, 0xEE);
    DspImageBuffer d{dst.data(), 3, 3, 3, 4};
    float k[9];
    dsp_2d_kernel_subpixel_translate(3, k, -0.25f, 0.0f); // 0.75 here, 0.25 from the right
    // The offset (1, 2) maps target (0, 0) to source (1, 2). Target row 2 would need source row 4,
    // below the 4-row image.
    dsp_2d_kernel_apply(3, k, &s, &d, 1, 2);
    // Takes coordinates of the inner image and adds the border, so 4 is still a valid x for the
    // right neighbour.
    auto src_at = [&](int x, int y, int b) { return int(src[((y + 1) * 6 + x + 1) * 4 + b]); };
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            for (int b = 0; b < 4; ++b) {
                int sx = x + 1, sy = y + 2;
                // The weights in 1/256 steps: 0.75 is 192 and 0.25 is 64. The division drops the
                // fraction, as the fixed-point code must too.
                int expected =
                    sy < 4 ? (src_at(sx, sy, b) * 192 + src_at(sx + 1, sy, b) * 64) / 256 : 0;
                EXPECT_EQ(int(dst[(y * 3 + x) * 4 + b]), expected) << x << "," << y << "," << b;
            }
        }
    }
}

// Counts its calls through the context and reports success on the third.
bool after_three(void* context) {
    return ++*static_cast<int*>(context) >= 3;
}
bool never(void*) {
    return false;
}

TEST(PreciseTimer, ExpiresAfterItsCyclesAcrossTheCounterWrap) {
    // 10 us at 160 cycles each make 1600 cycles. With no cycles per read, time moves only where
    // the test adds some.
    fakes.cycles_per_us = 160;
    fakes.cycles_per_read = 0;
    // The wrap is 256 cycles away, so a comparison of absolute counts would go wrong here. The
    // unsigned difference from the start still comes out right.
    fakes.cycle_count = 0xFFFFFF00u; // wraps during the wait
    PreciseTimer t = precise_timer_create(10);
    EXPECT_EQ(t.duration, 1600u);
    EXPECT_FALSE(precise_timer_is_expired(&t));
    fakes.cycle_count += 1599;
    // One cycle short of the duration is not yet expired; the exact duration is.
    EXPECT_FALSE(precise_timer_is_expired(&t));
    fakes.cycle_count += 1;
    EXPECT_TRUE(precise_timer_is_expired(&t));

    // Reading the counter now advances it by 100 cycles; without that the wait for a condition
    // that stays false would not end.
    fakes.cycles_per_read = 100;
    int polls = 0;
    t = precise_timer_create(10);
    EXPECT_TRUE(precise_timer_wait_for(&t, after_three, &polls));
    EXPECT_EQ(polls, 3);
    t = precise_timer_create(10);
    uint32_t start = fakes.cycle_count;
    EXPECT_FALSE(precise_timer_wait_for(&t, never, nullptr));
    // The difference is unsigned as well, so it holds wherever the counter stands.
    EXPECT_GE(fakes.cycle_count - start, 1600u);
    // The fakes are shared by the tests, so the counter is put back to standing still.
    fakes.cycles_per_read = 0;
}

TEST(PreciseTimerDeath, TimeoutBeyond32BitsOfCyclesIsAFatalCheck) {
    fakes.cycles_per_us = 160;
    // 30,000,000 us * 160 = 4,800,000,000 cycles, more than the 4,294,967,295 a 32-bit counter can
    // tell apart.
    EXPECT_DEATH(precise_timer_create(30'000'000), "mavo_check failed");
}

TEST(JsonHeap, CjsonAllocatesFromTheRuntimeHeap) {
    // The hooks must be in place before the parse, so that allocating and freeing go through the
    // same heap.
    cjson_use_runtime_heap();
    int before = fakes.heap_blocks;
    cJSON* json = cJSON_Parse(R"({"version": 1, "target": 7, "files": ["a", "b"]})");
    ASSERT_NE(json, nullptr);
    // The document has six items (the object, three members and two array elements), besides the
    // copied names and strings. The check is loose so as not to depend on the exact number of
    // blocks.
    EXPECT_GT(fakes.heap_blocks, before + 4);
    EXPECT_EQ(cJSON_GetObjectItem(json, "target")->valueint, 7);
    cJSON_Delete(json);
    // Deleting the root frees the whole tree, so the count returns to where it began.
    EXPECT_EQ(fakes.heap_blocks, before);
}

TEST(LibcWrappersDeath, AssertionFailureCrashesWithTheExpression) {
    // The pattern is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(__assert_func("file.c", 12, "function", "size > 0"), "\\[CRASH\\] size > 0");
}

} // namespace
