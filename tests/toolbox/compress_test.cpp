// Decompressing streams: heatshrink from our encoder, gzip from the gzip program at several
// levels; reads, seeks, resets, and damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "heatshrink_util.h"
#include "tar_util.h"
#include "toolbox/compress.h"
#include "toolbox_fakes.h"

namespace {

// Feeds compressed bytes to the toolbox's stream decoder through a read callback and checks what
// comes out, where the position stands and how failures are reported. Test data goes from sample()
// through gzip() or the heatshrink encoder into a Source, whose read() gets that Source as its
// context; read_all() then drains the decoder into one vector. The Source keeps its own position,
// so a test that resets the decoder must rewind src.pos too, and a Source has to outlive the
// decoder that points to it.
struct Source {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    size_t chunk = SIZE_MAX; // at most this much per call
    int calls = 0;
    bool fail = false;

    static ssize_t read(void* context, uint8_t* buffer, size_t size) {
        auto* s = static_cast<Source*>(context);
        ++s->calls;
        if (s->fail) {
            return -5;
        }
        // pos never passes bytes.size(), so the subtraction cannot wrap. With 2500 bytes, chunk
        // 1000 and a large size, successive calls give 1000, 1000, 500 and then 0, which marks the
        // end.
        size_t n = std::min({size, s->chunk, s->bytes.size() - s->pos});
        std::memcpy(buffer, s->bytes.data() + s->pos, n);
        s->pos += n;
        return ssize_t(n);
    }
};

std::vector<uint8_t> sample(size_t n) {
    std::mt19937 rng(3);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // About one byte in four is random, so the data has repeats to compress and literals that
        // break them. The text is 17 characters long, so i % 17 never picks its closing zero.
        v[i] = rng() % 4 == 0 ? uint8_t(rng()) : uint8_t("resource archive "[i % 17]);
    }
    return v;
}

std::vector<uint8_t> gzip(const std::vector<uint8_t>& data, int level) {
    char tmpl[] = "/tmp/gz-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before gzip opens it.
    std::ofstream(tmpl, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    std::string out = tartest::run("gzip -" + std::to_string(level) + " -c '" + tmpl + "'");
    std::remove(tmpl);
    return {out.begin(), out.end()};
}

std::vector<uint8_t> read_all(CompressStreamDecoder* d, size_t piece, ssize_t* last = nullptr) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(piece);
    ssize_t n;
    while ((n = compress_stream_decoder_read(d, buf.data(), piece)) > 0) {
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    // The loop ends on 0 as well as on a negative result; only this value tells the caller which
    // of the two it was.
    if (last != nullptr) {
        *last = n;
    }
    return out;
}

TEST(GzipStream, DecodesWhatGzipWritesAtEveryLevel) {
    std::vector<uint8_t> data = sample(100000);
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        Source src{gzip(data, level)};
        // Source pieces and read sizes do not line up: 24 reads of 4097 give 98328 bytes, and the
        // 25th comes back short with the remaining 1672.
        src.chunk = 1000;
        ASSERT_GT(src.bytes.size(), 18u);
        CompressStreamDecoder* d =
            compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &src);
        ASSERT_NE(d, nullptr);
        ssize_t last = 99;
        EXPECT_EQ(read_all(d, 4097, &last), data);
        EXPECT_EQ(last, 0); // at the end of the stream
        EXPECT_EQ(compress_stream_decoder_tell(d), data.size());
        compress_stream_decoder_free(d);
    }
}

TEST(GzipStream, SeekResetAndTell) {
    std::vector<uint8_t> data = sample(50000);
    Source src{gzip(data, 6)};
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &src);
    uint8_t buf[100];
    ASSERT_EQ(compress_stream_decoder_read(d, buf, 100), 100);
    int calls = src.calls;
    EXPECT_TRUE(compress_stream_decoder_seek(d, 100)); // where it stands: nothing read
    EXPECT_EQ(src.calls, calls);
    EXPECT_TRUE(compress_stream_decoder_seek(d, 30000));
    EXPECT_EQ(compress_stream_decoder_tell(d), 30000u);
    ASSERT_EQ(compress_stream_decoder_read(d, buf, 100), 100);
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 30000, 100));
    EXPECT_FALSE(compress_stream_decoder_seek(d, 60000)); // beyond the end
    // The decoder has only a read callback and cannot rewind its source, so the test does it,
    // before the reset in case that already reads.
    src.pos = 0;
    ASSERT_TRUE(compress_stream_decoder_reset(d));
    EXPECT_EQ(compress_stream_decoder_tell(d), 0u);
    EXPECT_EQ(read_all(d, 999), data);
    compress_stream_decoder_free(d);
}

TEST(GzipStream, TruncatedGivesWhatItCouldThenZero) {
    std::vector<uint8_t> data = sample(60000);
    Source src{gzip(data, 6)};
    // Half the file still holds a sound beginning but neither the end of the data nor the trailer.
    // The decoder treats the dried-up source as an end, so the result is 0 and not -1.
    src.bytes.resize(src.bytes.size() / 2);
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &src);
    ssize_t last = 99;
    std::vector<uint8_t> out = read_all(d, 1000, &last);
    EXPECT_EQ(last, 0);
    EXPECT_GT(out.size(), 1000u);
    EXPECT_LT(out.size(), data.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    compress_stream_decoder_free(d);
}

TEST(GzipStream, CorruptedOrFailingSourceIsMinusOneWithTheReasonLogged) {
    toolboxtest::LogCapture log;
    Source src{gzip(sample(20000), 6)};
    // gzip stores the file name, so the header is 10 fixed bytes plus the 9 characters of
    // "gz-XXXXXX" and a zero. Compressed data therefore starts at byte 20, and the flips damage it
    // rather than the header.
    src.bytes[20] ^= 0xFF;
    src.bytes[21] ^= 0xFF;
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &src);
    ssize_t last = 0;
    read_all(d, 1000, &last);
    EXPECT_EQ(last, -1);
    EXPECT_NE(log.text.find("gz_read: inflate returned -3 ("), std::string::npos) << log.text;
    compress_stream_decoder_free(d);

    Source failing{gzip(sample(100), 6)};
    // The callback now returns -5 on its first call. The reader sees only -1; the original code
    // survives in the log alone.
    failing.fail = true;
    d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &failing);
    uint8_t buf[10];
    EXPECT_EQ(compress_stream_decoder_read(d, buf, 10), -1);
    EXPECT_NE(log.text.find("gz_read: read_cb failed with -5"), std::string::npos);
    compress_stream_decoder_free(d);
}

CompressStreamDecoder* heatshrink_over(Source& src, uint16_t w, uint16_t l, uint16_t buffer) {
    // This config is gone when the function returns, so the sizes must be taken from it during the
    // alloc call.
    CompressConfigHeatshrink config{w, l, buffer};
    return compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, Source::read, &src);
}

TEST(HeatshrinkStream, ExactReadsSeekResetAndTheEnd) {
    std::vector<uint8_t> data = sample(40000);
    Source src{hstest::compress(data, 11, 5)};
    src.chunk = 333;
    CompressStreamDecoder* d = heatshrink_over(src, 11, 5, 1024);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> out(1000);
    ASSERT_EQ(compress_stream_decoder_read(d, out.data(), 1000), 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    int calls = src.calls;
    EXPECT_TRUE(compress_stream_decoder_seek(d, 1000));
    EXPECT_EQ(src.calls, calls);
    // Seeking to 39000 leaves exactly 1000 of the 40000 bytes, so the next read ends precisely at
    // the end of the data.
    EXPECT_TRUE(compress_stream_decoder_seek(d, 39000));
    EXPECT_EQ(compress_stream_decoder_tell(d), 39000u);
    ASSERT_EQ(compress_stream_decoder_read(d, out.data(), 1000), 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 39000));
    // Nothing more: a read fails at once instead of waiting for input.
    EXPECT_EQ(compress_stream_decoder_read(d, out.data(), 1), -1);

    src.pos = 0;
    ASSERT_TRUE(compress_stream_decoder_reset(d));
    EXPECT_EQ(compress_stream_decoder_tell(d), 0u);
    std::vector<uint8_t> again(data.size());
    // One call returns all 40000 bytes although the source hands over at most 333 at a time: a
    // heatshrink read keeps asking until the request is filled.
    ASSERT_EQ(compress_stream_decoder_read(d, again.data(), again.size()), ssize_t(data.size()));
    EXPECT_EQ(again, data);
    compress_stream_decoder_free(d);
}

TEST(HeatshrinkStream, ReadPastTheEndFails) {
    std::vector<uint8_t> data = sample(5000);
    Source src{hstest::compress(data, 8, 4)};
    CompressStreamDecoder* d = heatshrink_over(src, 8, 4, 256);
    std::vector<uint8_t> out(6000);
    // 6000 bytes are asked for and 5000 exist. Unlike gzip, which returns a short count,
    // heatshrink reports the whole read as failed.
    EXPECT_EQ(compress_stream_decoder_read(d, out.data(), out.size()), -1);
    compress_stream_decoder_free(d);
}

TEST(HeatshrinkStream, SizesTheFormatDoesNotAllowGiveNoDecoder) {
    toolboxtest::LogCapture log;
    Source src;
    EXPECT_EQ(heatshrink_over(src, 16, 4, 1024), nullptr);
    // The look-ahead must be smaller than the window, so 8 with 8 is refused although 8 is a valid
    // window size.
    EXPECT_EQ(heatshrink_over(src, 8, 8, 1024), nullptr);
    EXPECT_NE(log.text.find("heatshrink window 2^16, look-ahead 2^4"), std::string::npos);
}

TEST(CompressStreamDeath, BackwardSeeksAndUnknownTypesAreFatal) {
    std::vector<uint8_t> data = sample(5000);
    // The statement runs in a child process that is expected to die, so the decoder is never
    // freed. The seek to 100 goes forward and passes; going back by a single byte is what must
    // trip the check.
    EXPECT_DEATH(
        {
            Source src{gzip(data, 6)};
            auto* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &src);
            compress_stream_decoder_seek(d, 100);
            compress_stream_decoder_seek(d, 99);
        },
        "mavo_check failed");
    EXPECT_DEATH(
        {
            Source src;
            compress_stream_decoder_alloc(CompressTypeMax, nullptr, Source::read, &src);
        },
        "Unimplemented");
}

} // namespace
