// Our heatshrink decoder and encoder: the bit format on hand-made streams, the streaming API's
// results, and round trips at every window/look-ahead pair the format allows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "heatshrink_util.h"

namespace {

using hstest::compress;
using hstest::decompress;

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// Packs a bit string ("1 01100001 ...", spaces ignored) into bytes, last byte padded with 0.
std::vector<uint8_t> bits(const std::string& text) {
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : text) {
        if (c != '0' && c != '1') {
            continue;
        }
        if (n % 8 == 0) {
            out.push_back(0);
        }
        if (c == '1') {
            out.back() |= uint8_t(0x80 >> (n % 8));
        }
        ++n;
    }
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, int alphabet = 256) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng() % unsigned(alphabet));
    }
    return v;
}

std::vector<uint8_t> real_data() {
    std::ifstream f(HEATSHRINK_REAL_DATA, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(HeatshrinkFormat, LiteralsAndBackReferencesDecodeAsTheBitsSay) {
    struct Case {
        const char* name;
        uint8_t w, l;
        const char* stream;
        std::string expected;
    } cases[] = {
        {"literals", 4, 3, "1 01100001 1 01100010", "ab"},
        // 'a' then distance 1 (index 0), length 4 (count 3): a run.
        {"run", 4, 3, "1 01100001 0 0000 011", "aaaaa"},
        // "abc" then distance 3 (index 2), length 6 (count 5): overlapping copy.
        {"overlap", 4, 3, "1 01100001 1 01100010 1 01100011 0 0010 101", "abcabcabc"},
        // Wide fields: window 2^10 (index of 10 bits), look-ahead 2^5 (count of 5 bits).
        {"wide", 10, 5, "1 01111000 0 0000000000 00001", "xxx"},
        // Distance beyond the output so far reads the window's zeros.
        {"zeros", 4, 3, "1 01100001 0 0011 001", std::string("a\0\0", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        ASSERT_TRUE(decompress(bits(c.stream), c.w, c.l, out));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
    }
}

TEST(HeatshrinkFormat, EncoderWritesTheBitsTheFormatDescribes) {
    // One literal 'a' then one back-reference of length 7 at distance 1, padded.
    EXPECT_EQ(compress(bytes("aaaaaaaa"), 4, 3), bits("1 01100001 0 0000 110"));
    // Too short to pay for a back-reference of 30 bits: literals only.
    EXPECT_EQ(compress(bytes("abab"), 15, 14), bits("1 01100001 1 01100010 1 01100001 1 01100010"));
}

TEST(HeatshrinkApi, SizesOutsideTheFormatAreRefused) {
    struct Sizes {
        uint8_t w, l;
        bool valid;
    } table[] = {{3, 3, false},  {4, 3, true},  {4, 4, false}, {15, 14, true},
                 {16, 3, false}, {8, 2, false}, {15, 3, true}, {8, 8, false}};
    for (const auto& s : table) {
        SCOPED_TRACE(std::to_string(s.w) + "/" + std::to_string(s.l));
        heatshrink_decoder* d = heatshrink_decoder_alloc(64, s.w, s.l);
        heatshrink_encoder* e = heatshrink_encoder_alloc(s.w, s.l);
        EXPECT_EQ(d != nullptr, s.valid);
        EXPECT_EQ(e != nullptr, s.valid);
        heatshrink_decoder_free(d);
        heatshrink_encoder_free(e);
    }
    EXPECT_EQ(heatshrink_decoder_alloc(0, 8, 4), nullptr);
}

TEST(HeatshrinkApi, DecoderResultCodes) {
    heatshrink_decoder* d = heatshrink_decoder_alloc(4, 4, 3);
    ASSERT_NE(d, nullptr);
    uint8_t in[8] = {};
    uint8_t out[4];
    size_t n = 99;
    EXPECT_EQ(heatshrink_decoder_sink(nullptr, in, 1, &n), HSDR_SINK_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_poll(d, nullptr, 1, &n), HSDR_POLL_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_finish(nullptr), HSDR_FINISH_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_finish(d), HSDR_FINISH_DONE);

    // The input buffer holds 4 bytes: a fifth is refused until a poll consumes some.
    std::vector<uint8_t> run = bits("1 01100001 0 0000 111 1 01100010"); // "a" x9, "b"
    ASSERT_EQ(run.size(), 4u);
    EXPECT_EQ(heatshrink_decoder_sink(d, run.data(), run.size(), &n), HSDR_SINK_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(heatshrink_decoder_sink(d, in, 1, &n), HSDR_SINK_FULL);
    EXPECT_EQ(n, 0u);

    // A small output buffer: MORE while output is pending, finish says MORE too.
    EXPECT_EQ(heatshrink_decoder_poll(d, out, sizeof out, &n), HSDR_POLL_MORE);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(heatshrink_decoder_finish(d), HSDR_FINISH_MORE);
    std::string rest(out, out + 4);
    HSD_poll_res r;
    do {
        r = heatshrink_decoder_poll(d, out, sizeof out, &n);
        rest.append(out, out + n);
    } while (r == HSDR_POLL_MORE);
    EXPECT_EQ(r, HSDR_POLL_EMPTY);
    EXPECT_EQ(rest, "aaaaaaaaab");
    EXPECT_EQ(heatshrink_decoder_finish(d), HSDR_FINISH_DONE);

    // Reset: the same stream again gives the same bytes (a fresh, zeroed window).
    heatshrink_decoder_reset(d);
    EXPECT_EQ(heatshrink_decoder_sink(d, run.data(), run.size(), &n), HSDR_SINK_OK);
    std::string again;
    do {
        r = heatshrink_decoder_poll(d, out, sizeof out, &n);
        again.append(out, out + n);
    } while (r == HSDR_POLL_MORE);
    EXPECT_EQ(again, rest);
    heatshrink_decoder_free(d);
}

TEST(HeatshrinkApi, EncoderResultCodes) {
    heatshrink_encoder* e = heatshrink_encoder_alloc(8, 4);
    uint8_t buf[4];
    size_t n = 0;
    EXPECT_EQ(heatshrink_encoder_sink(nullptr, buf, 1, &n), HSER_SINK_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_poll(e, nullptr, 1, &n), HSER_POLL_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_poll(e, buf, 0, &n), HSER_POLL_ERROR_MISUSE);
    EXPECT_EQ(heatshrink_encoder_finish(nullptr), HSER_FINISH_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_finish(e), HSER_FINISH_DONE);
    EXPECT_EQ(heatshrink_encoder_sink(e, buf, 1, &n), HSER_SINK_ERROR_MISUSE);
    heatshrink_encoder_reset(e);
    EXPECT_EQ(heatshrink_encoder_sink(e, buf, 1, &n), HSER_SINK_OK);
    heatshrink_encoder_free(e);
}

// Every pair the format allows, random and real data, in whole buffers and in odd pieces.
TEST(HeatshrinkRoundTrip, EveryWindowAndLookAheadPair) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs = {
        {"random", random_bytes(3000, 1)},
        {"few symbols", random_bytes(6000, 2, 3)},
        {"real", real_data()},
        {"empty", {}},
        {"one byte", {0x42}},
    };
    ASSERT_GT(inputs[2].second.size(), 4000u);
    for (uint8_t w = HEATSHRINK_MIN_WINDOW_BITS; w <= HEATSHRINK_MAX_WINDOW_BITS; ++w) {
        for (uint8_t l = HEATSHRINK_MIN_LOOKAHEAD_BITS; l < w; ++l) {
            for (const auto& [name, in] : inputs) {
                SCOPED_TRACE(name + " w=" + std::to_string(w) + " l=" + std::to_string(l));
                std::vector<uint8_t> packed = compress(in, w, l, 777);
                std::vector<uint8_t> out;
                ASSERT_TRUE(decompress(packed, w, l, out, 13, 29, 16));
                ASSERT_EQ(out, in);
            }
        }
    }
}

TEST(HeatshrinkRoundTrip, OutputDoesNotDependOnHowInputIsSplit) {
    std::vector<uint8_t> in = real_data();
    EXPECT_EQ(compress(in, 11, 4, 1), compress(in, 11, 4, 100000));
}

TEST(HeatshrinkRoundTrip, RepetitiveDataShrinks) {
    std::vector<uint8_t> in = real_data();
    std::vector<uint8_t> packed = compress(in, 13, 4);
    EXPECT_LT(packed.size(), in.size() * 2 / 3);
    std::vector<uint8_t> zeros(100000, 0);
    // 16 bits for every 128 zeros.
    EXPECT_LT(compress(zeros, 8, 7).size(), 100000u / 128 * 2 + 10);
}

} // namespace
