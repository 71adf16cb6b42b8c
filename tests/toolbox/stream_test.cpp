// File streams and buffered file streams over the storage API (files in memory here): lines,
// searches, seeks that stay in the cache, writes after reads, delete and insert.
#include <gtest/gtest.h>

#include <string>

#include "toolbox/stream/buffered_file_stream.h"
#include "toolbox/stream/file_stream.h"
#include "toolbox_fakes.h"

namespace {

// Returns a new vector, so a pointer from bytes(...).data() is valid only until the end of the
// full expression that makes the call.
std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string text(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

enum class Kind { File, Buffered };

// Each TEST_P body runs once per Kind, so both stream types must meet the same expectations. The
// stream works on the fixture's storage, and TearDown frees it before that member is destroyed.
class StreamTest : public ::testing::TestWithParam<Kind> {
  protected:
    Storage storage;
    Stream* stream = nullptr;

    // Puts the content straight into the fake's file map and then opens it as an existing file.
    // The fixture owns the stream through one pointer, so call this once per test: a second call
    // would replace the pointer without freeing the first stream.
    Stream* open(const std::string& content, FS_AccessMode access = FSAM_READ_WRITE) {
        storage.files["/ext/f.txt"] = bytes(content);
        bool buffered = GetParam() == Kind::Buffered;
        stream = buffered ? buffered_file_stream_alloc(&storage) : file_stream_alloc(&storage);
        bool ok = buffered
                      ? buffered_file_stream_open(stream, "/ext/f.txt", access, FSOM_OPEN_EXISTING)
                      : file_stream_open(stream, "/ext/f.txt", access, FSOM_OPEN_EXISTING);
        // ASSERT_TRUE cannot be used here because it needs a function that returns void. The test
        // therefore goes on after a failed open.
        EXPECT_TRUE(ok);
        return stream;
    }
    // Returns what the storage holds, not what the stream reports. The buffered kind may still
    // keep written bytes in its cache, so it is synced first; without that the comparison would
    // see old data.
    std::string content() {
        if (GetParam() == Kind::Buffered) {
            EXPECT_TRUE(buffered_file_stream_sync(stream));
        }
        return text(storage.files["/ext/f.txt"]);
    }
    // The pointer is still null if a test never called open().
    void TearDown() override {
        if (stream != nullptr) {
            stream_free(stream);
        }
    }
};

// Frees the string at the end of the scope, also when an ASSERT leaves the test early. Do not copy
// it: both copies would hold, and free, the same pointer.
struct Str {
    MavoString* s = mavo_string_alloc();
    ~Str() { mavo_string_free(s); }
    std::string str() const { return mavo_string_get_cstr(s); }
};

TEST_P(StreamTest, LinesEndInOneLfWhateverTheLineEnds) {
    std::string long_line(100, 'x');
    // The five lines cover CRLF, a bare LF, an empty line, a long line and a last line without any
    // ending.
    open("first\r\nsecond\n\r\n" + long_line + "\nlast");
    Str line;
    std::vector<std::string> lines;
    while (stream_read_line(stream, line.s)) {
        lines.push_back(line.str());
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"first\n", "second\n", "\n", long_line + "\n", "last"}));
    // Another read at the end keeps failing instead of returning an empty line.
    EXPECT_FALSE(stream_read_line(stream, line.s));
    EXPECT_TRUE(stream_eof(stream));
}

TEST_P(StreamTest, SeekToCharForwardAndBackward) {
    // The commas are at 1, at 3 + 70 = 73 and at 75, and the text is 77 bytes long.
    std::string s = "a,b" + std::string(70, '.') + ",c,d";
    open(s);
    EXPECT_TRUE(stream_seek_to_char(stream, ',', StreamDirectionForward));
    EXPECT_EQ(stream_tell(stream), 1u);
    // The comma under the cursor is not matched: the next one is.
    EXPECT_TRUE(stream_seek_to_char(stream, ',', StreamDirectionForward));
    EXPECT_EQ(stream_tell(stream), 73u);
    // A search that finds nothing leaves the cursor where it was, unlike a failed stream_seek,
    // which moves it to one end of the file.
    EXPECT_FALSE(stream_seek_to_char(stream, '#', StreamDirectionForward));
    EXPECT_EQ(stream_tell(stream), 73u);
    ASSERT_TRUE(stream_seek(stream, 0, StreamOffsetFromEnd));
    EXPECT_TRUE(stream_seek_to_char(stream, ',', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(stream), 75u);
    // Going backward, the comma under the cursor is passed over too, so the two calls step from 75
    // to 73 and then to 1.
    EXPECT_TRUE(stream_seek_to_char(stream, ',', StreamDirectionBackward));
    EXPECT_TRUE(stream_seek_to_char(stream, ',', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(stream), 1u);
    EXPECT_FALSE(stream_seek_to_char(stream, ',', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(stream), 1u);
    ASSERT_TRUE(stream_rewind(stream));
    // The 'a' lies under the cursor and nothing comes before it, so the backward search has
    // nothing to examine.
    EXPECT_FALSE(stream_seek_to_char(stream, 'a', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(stream), 0u);
    // 7 is neither direction; the call must return false.
    EXPECT_FALSE(stream_seek_to_char(stream, ',', StreamDirection(7)));
}

TEST_P(StreamTest, SeeksOutsideTheFileFailAtItsEnds) {
    open("0123456789");
    ASSERT_TRUE(stream_seek(stream, 5, StreamOffsetFromStart));
    // 5 - 6 lies before the start, so the call fails, yet the cursor ends up at 0. A caller cannot
    // count on the old position after a failed seek.
    EXPECT_FALSE(stream_seek(stream, -6, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_tell(stream), 0u);
    // Offset 10, just past the last byte, is the furthest valid position; 11 fails and stops
    // there.
    EXPECT_FALSE(stream_seek(stream, 11, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(stream), 10u);
    EXPECT_FALSE(stream_seek(stream, -1, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(stream), 0u);
    // 10 - 3 = 7, and the content is chosen so that each digit equals its own offset.
    EXPECT_TRUE(stream_seek(stream, -3, StreamOffsetFromEnd));
    uint8_t c = 0;
    ASSERT_EQ(stream_read(stream, &c, 1), 1u);
    EXPECT_EQ(c, '7');
    EXPECT_TRUE(stream_seek(stream, 0, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_size(stream), 10u);
}

TEST_P(StreamTest, WritesLandAtTheLogicalPosition) {
    std::string s(3000, '-');
    open(s);
    uint8_t buf[10];
    ASSERT_EQ(stream_read(stream, buf, 10), 10u); // the buffered stream has read ahead
    // The bytes must land at offset 10, where the reader stands, and not where the storage file
    // was left by reading ahead.
    ASSERT_EQ(stream_write(stream, bytes("ABC").data(), 3), 3u);
    EXPECT_EQ(stream_tell(stream), 13u);
    ASSERT_TRUE(stream_seek(stream, 2000, StreamOffsetFromStart));
    std::string big(1500, 'w');
    // 2000 + 1500 = 3500, so this write overwrites the last 1000 bytes and extends the file by
    // 500.
    ASSERT_EQ(stream_write(stream, bytes(big).data(), big.size()), big.size());
    EXPECT_EQ(stream_size(stream), 3500u);
    // Back before the block written last, then a write there.
    ASSERT_TRUE(stream_seek(stream, -1600, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_tell(stream), 1900u);
    ASSERT_EQ(stream_write(stream, bytes("Z").data(), 1), 1u);
    // Repeats the writes in the same order on a string: "ABC" at 10, everything from 2000 replaced
    // by the large block, then 'Z' at 1900.
    std::string expected = s;
    expected.replace(10, 3, "ABC");
    expected.resize(2000);
    expected += big;
    expected[1900] = 'Z';
    EXPECT_EQ(content(), expected);
}

TEST_P(StreamTest, DeleteAndInsertThroughAScratchFile) {
    open("head|middle|tail");
    storage.files["/ext/.scratch.pad"] = {}; // taken: the next free name is used
    ASSERT_TRUE(stream_seek(stream, 5, StreamOffsetFromStart));
    // The callback writes the new text to the stream it is given and reports whether every byte
    // was taken. It captures nothing, so it can be passed as a plain function pointer with the
    // text as its context.
    auto insert = [](Stream* s, const void* ctx) {
        const char* t = static_cast<const char*>(ctx);
        return stream_write(s, reinterpret_cast<const uint8_t*>(t), strlen(t)) == strlen(t);
    };
    // "middle" takes up offsets 5 to 10. After the call the cursor is behind the inserted text, at
    // 5 + 3 = 8.
    ASSERT_TRUE(stream_delete_and_insert(stream, 6, insert, "NEW"));
    EXPECT_EQ(stream_tell(stream), 8u);
    EXPECT_EQ(content(), "head|NEW|tail");
    EXPECT_EQ(storage.files.count("/ext/.scratch1.pad"), 0u); // removed again
    // More than remains: to the end of the file.
    ASSERT_TRUE(stream_delete_and_insert(stream, 1000, nullptr, nullptr));
    // The cursor stood at 8, so "|tail" is gone. A null callback means that nothing is inserted.
    EXPECT_EQ(content(), "head|NEW");
    auto refuse = [](Stream*, const void*) { return false; };
    // A callback that returns false makes the whole call fail, and the content stays as it was.
    EXPECT_FALSE(stream_delete_and_insert(stream, 1, refuse, nullptr));
    EXPECT_EQ(content(), "head|NEW");
}

TEST_P(StreamTest, CopyCountsWholeChunks) {
    open(std::string(1300, 'c'));
    Stream* to = file_stream_alloc(&storage);
    ASSERT_TRUE(file_stream_open(to, "/ext/copy", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    EXPECT_EQ(stream_copy(stream, to, 1000), 1000u);
    EXPECT_EQ(stream_copy(stream, to, 1000), 0u); // 300 left: the short chunk is not counted
    // The fixture frees only its own stream, so the target has to be freed here.
    stream_free(to);
    // Exactly 1000 bytes show that the short chunk was not written to the target either.
    EXPECT_EQ(storage.files["/ext/copy"].size(), 1000u);
}

TEST_P(StreamTest, CleanEmptiesTheFile) {
    open("something");
    stream_clean(stream);
    EXPECT_EQ(stream_size(stream), 0u);
    EXPECT_EQ(content(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest, ::testing::Values(Kind::File, Kind::Buffered),
                         [](const auto& param_info) {
                             // These become suffixes of the test names, which must be unique, so a
                             // new Kind needs a name of its own here.
                             return param_info.param == Kind::File ? "File" : "Buffered";
                         });

TEST(BufferedStream, SeeksInsideTheCacheMakeNoStorageRequest) {
    Storage storage;
    storage.files["/ext/f"] = bytes(std::string(2000, 'a') + "XYZ");
    Stream* s = buffered_file_stream_alloc(&storage);
    ASSERT_TRUE(buffered_file_stream_open(s, "/ext/f", FSAM_READ, FSOM_OPEN_EXISTING));
    uint8_t c;
    // The first read fills the cache, and the request count taken after it is the baseline for the
    // seeks.
    ASSERT_EQ(stream_read(s, &c, 1), 1u);
    int requests = storage.requests;
    // The cursor goes from 1 to 501 and back to 201, all within the data already read ahead.
    EXPECT_TRUE(stream_seek(s, 500, StreamOffsetFromCurrent));
    EXPECT_TRUE(stream_seek(s, -300, StreamOffsetFromCurrent));
    EXPECT_TRUE(stream_seek(s, 0, StreamOffsetFromCurrent));
    ASSERT_EQ(stream_read(s, &c, 1), 1u);
    EXPECT_EQ(storage.requests, requests);
    // Reading line by line costs one request per cached block, not per line.
    storage.files["/ext/lines"] =
        bytes(std::string(100, 'l') + "\n" + std::string(100, 'm') + "\n");
    Stream* l = buffered_file_stream_alloc(&storage);
    ASSERT_TRUE(buffered_file_stream_open(l, "/ext/lines", FSAM_READ, FSOM_OPEN_EXISTING));
    Str line;
    // Counted after the open, so that only the requests made by reading lines are measured.
    requests = storage.requests;
    EXPECT_TRUE(stream_read_line(l, line.s));
    EXPECT_TRUE(stream_read_line(l, line.s));
    EXPECT_LE(storage.requests - requests, 2);
    EXPECT_TRUE(buffered_file_stream_close(l));
    stream_free(l);
    stream_free(s);
}

TEST(BufferedStream, CloseWritesPendingBytesAndAFailedFlushLosesThem) {
    Storage storage;
    Stream* s = buffered_file_stream_alloc(&storage);
    ASSERT_TRUE(buffered_file_stream_open(s, "/ext/new", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(stream_write(s, bytes("pending").data(), 7), 7u);
    // The write is still only in the cache, while stream_size already includes it.
    EXPECT_EQ(storage.files["/ext/new"].size(), 0u);
    EXPECT_EQ(stream_size(s), 7u);
    EXPECT_TRUE(buffered_file_stream_close(s));
    EXPECT_EQ(text(storage.files["/ext/new"]), "pending");
    ASSERT_TRUE(buffered_file_stream_open(s, "/ext/new", FSAM_WRITE, FSOM_OPEN_EXISTING));
    // The storage will accept two of the five bytes. The write still succeeds because it only
    // fills the cache; the failure shows at the sync, so callers must check that result too.
    storage.write_budget = 2;
    ASSERT_EQ(stream_write(s, bytes("12345").data(), 5), 5u);
    EXPECT_FALSE(buffered_file_stream_sync(s));
    EXPECT_TRUE(buffered_file_stream_sync(s)); // nothing pending any more
    stream_free(s);
}

TEST(StreamDeath, WrongKindOrNullIsAFatalCheck) {
    Storage storage;
    // The statement runs in a child process that is expected to die, so the stream allocated there
    // needs no freeing here.
    EXPECT_DEATH(
        {
            Stream* f = file_stream_alloc(&storage);
            buffered_file_stream_sync(f);
        },
        "mavo_check failed");
    EXPECT_DEATH(stream_tell(nullptr), "mavo_check failed");
    EXPECT_DEATH(file_stream_alloc(nullptr), "mavo_check failed");
}

} // namespace
