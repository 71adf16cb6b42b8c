// The tar reader on hand-made records: names from the prefix field and a 100-byte name without
// terminator, checksums summed signed or unsigned, base-256 sizes, damaged headers, the forward
// only walk.
#include <gtest/gtest.h>

#include <cstring>

#include "tar_util.h"

namespace {

using namespace tartest;

// Builds archives record by record in memory, so that a test can bend one field and see what the
// reader makes of it. The header function fills a Record in one of three layouts and seals it with
// a checksum; a test that patches bytes later must seal again unless a bad checksum is what it
// wants. Builder joins records and padded data, and its end method appends the closing zero
// records. The bytes then go through MemoryArchive to walk or to direct mtar calls, whose entries
// and error codes are compared.
enum class Magic { None, Ustar, Gnu };

struct Record {
    uint8_t b[512] = {};

    // Copies without a terminator, so a 100-byte name fills its field completely. The caller keeps
    // offset plus length within the 512 bytes.
    void put(unsigned offset, const std::string& s) { std::memcpy(b + offset, s.data(), s.size()); }
    void octal(unsigned offset, unsigned length, uint64_t v) {
        char text[32];
        // Pads with zeros to one digit less than the field, leaving its last byte zero: a size of
        // 5 in 12 bytes becomes "00000000005". A value with more digits would run into the next
        // field.
        std::snprintf(text, sizeof text, "%0*llo", int(length - 1), (unsigned long long)v);
        put(offset, text);
    }
    void seal(bool signed_sum = false) {
        // The checksum is defined with its own field read as spaces. Blanking it first also lets a
        // record be sealed again after a change.
        std::memset(b + 148, ' ', 8);
        long sum = 0;
        for (uint8_t c : b) {
            // The two sums differ for bytes from 0x80 up: 0xC3 counts as 195 unsigned but as -61
            // signed.
            sum += signed_sum ? long(int8_t(c)) : long(c);
        }
        char text[8];
        // The mask keeps the number to six octal digits even for a negative sum. Seven bytes are
        // copied, digits and terminator, and the eighth stays a space.
        std::snprintf(text, sizeof text, "%06lo", sum & 0777777);
        std::memcpy(b + 148, text, 7);
    }
};

Record header(const std::string& name, char type, uint64_t size, Magic magic = Magic::Ustar,
              const std::string& prefix = "") {
    Record r;
    r.put(0, name.substr(0, 100));
    r.octal(100, 8, 0644);
    r.octal(108, 8, 1000);
    r.octal(116, 8, 1000);
    r.octal(124, 12, size);
    r.octal(136, 12, 1700000000);
    r.b[156] = uint8_t(type);
    if (magic == Magic::Ustar) {
        // The literal is split because "\000" would be read as one octal escape. The explicit
        // length of 8 keeps the zero byte inside the string.
        r.put(257, std::string("ustar\0"
                               "00",
                               8));
        r.put(345, prefix);
    } else if (magic == Magic::Gnu) {
        r.put(257, std::string("ustar  \0", 8));
    }
    // Comes last because the sum covers the fields set above.
    r.seal();
    return r;
}

struct Builder {
    std::vector<uint8_t> bytes;
    Builder& add(const Record& r) {
        bytes.insert(bytes.end(), r.b, r.b + 512);
        return *this;
    }
    Builder& data(const std::string& d) {
        bytes.insert(bytes.end(), d.begin(), d.end());
        // Rounds up to whole records: 5 bytes become 512, 1300 become 1536, and empty data adds
        // nothing.
        bytes.resize((bytes.size() + 511) / 512 * 512, 0);
        return *this;
    }
    Builder& file(const std::string& name, const std::string& d, Magic m = Magic::Ustar) {
        return add(header(name, '0', d.size(), m)).data(d);
    }
    std::vector<uint8_t> end() {
        // Two zero records mark the end of an archive.
        bytes.resize(bytes.size() + 1024, 0);
        return bytes;
    }
};

TEST(TarReader, WalksEntriesAndReadsTheirData) {
    MemoryArchive a(Builder()
                        .file("a.txt", "hello")
                        .add(header("dir/", '5', 0))
                        .file("dir/b.bin", std::string(1300, 'x'))
                        .file("empty", "")
                        .end());
    std::vector<Entry> e;
    EXPECT_EQ(walk(&a.tar, e), MTAR_ENULLRECORD);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].name, "a.txt");
    EXPECT_EQ(e[0].data, "hello");
    EXPECT_EQ(e[1].type, MTAR_TDIR);
    EXPECT_EQ(e[2].data, std::string(1300, 'x'));
    EXPECT_EQ(e[3].size, 0u);
    EXPECT_EQ(a.backward_seeks, 0);
}

TEST(TarReader, FullNames) {
    std::string hundred(100, 'n'); // fills the name field without a terminator
    Record with_prefix = header("file.txt", '0', 0, Magic::Ustar, "some/long/prefix");
    Record gnu_prefix_ignored = header("plain", '0', 0, Magic::Gnu);
    gnu_prefix_ignored.put(345, "not-a-prefix"); // GNU keeps other fields there
    // The prefix was written after header had sealed the record; without a new sum the reader
    // would stop at the checksum.
    gnu_prefix_ignored.seal();
    // 351 bytes, more than the name field and too much for prefix and name together.
    std::string long_name = std::string(150, 'L') + "/" + std::string(200, 'M');
    // Seven headers give six entries, since the LongLink record names the one after it and is not
    // reported itself. Its size counts the terminator, and the header that follows carries just
    // the first 100 bytes of the name.
    MemoryArchive a(Builder()
                        .add(header(hundred, '0', 0))
                        .add(with_prefix)
                        .add(gnu_prefix_ignored)
                        .add(header("././@LongLink", 'L', long_name.size() + 1, Magic::Gnu))
                        .data(long_name + '\0')
                        .add(header(long_name.substr(0, 100), '0', 0, Magic::Gnu))
                        .add(header("old-dir/", '\0', 0, Magic::None))
                        .add(header("old-file", '\0', 0, Magic::None))
                        .end());
    std::vector<Entry> e;
    EXPECT_EQ(walk(&a.tar, e), MTAR_ENULLRECORD);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].name, hundred);
    EXPECT_EQ(e[1].name, "some/long/prefix/file.txt");
    EXPECT_EQ(e[2].name, "plain");
    EXPECT_EQ(e[3].name, long_name);
    EXPECT_EQ(e[4].name, "old-dir/");
    // The type byte is zero here, so the trailing slash is what tells a directory from a file.
    EXPECT_EQ(e[4].type, MTAR_TDIR);
    EXPECT_EQ(e[5].type, MTAR_TREG);
}

TEST(TarReader, PaxRecordsGiveThePathAndSize) {
    std::string path = std::string(300, 'p') + "/file";
    auto record = [](const std::string& kv) {
        // "<len> key=value\n" where len counts itself.
        size_t n = kv.size() + 3;
        // The first guess allows one digit for the length. "size=7" gives 9, which is right; the
        // mtime record guesses 21 but comes out as 22 bytes, so it is rebuilt with 22.
        std::string r = std::to_string(n) + " " + kv + "\n";
        if (r.size() != n) {
            r = std::to_string(r.size()) + " " + kv + "\n";
        }
        return r;
    };
    std::string pax = record("mtime=1700000000.5") + record("path=" + path) + record("size=7");
    MemoryArchive a(Builder()
                        .add(header("PaxHeaders/x", 'x', pax.size()))
                        .data(pax)
                        .add(header("cut-name", '0', 0)) // the pax size wins
                        .data("1234567")
                        .file("next", "n")
                        .end());
    std::vector<Entry> e;
    EXPECT_EQ(walk(&a.tar, e), MTAR_ENULLRECORD);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].name, path);
    // The entry's own header says 0. A reader that used it would take these seven bytes for the
    // next header.
    EXPECT_EQ(e[0].data, "1234567");
    EXPECT_EQ(e[1].name, "next"); // pax records apply to one entry only
}

TEST(TarReader, ChecksumsSummedSignedOrUnsigned) {
    for (bool signed_sum : {false, true}) {
        SCOPED_TRACE(signed_sum ? "signed" : "unsigned");
        // The name needs bytes above 0x7F, or both sums would be equal. Its two such bytes make
        // the signed sum 512 lower.
        Record r = header("caf\xc3\xa9", '0', 0);
        r.seal(signed_sum);
        MemoryArchive a(Builder().add(r).end());
        mtar_header_t h;
        EXPECT_EQ(mtar_read_header(&a.tar, &h), MTAR_ESUCCESS);
    }
    Record bad = header("x", '0', 0);
    // Changed after sealing and left that way: the stored sum is now one too low.
    bad.b[0] = 'y';
    MemoryArchive a(Builder().add(bad).end());
    mtar_header_t h;
    EXPECT_EQ(mtar_read_header(&a.tar, &h), MTAR_EBADCHKSUM);
}

TEST(TarReader, Base256Sizes) {
    Record big = header("big", '0', 0, Magic::Gnu);
    // Clears the octal digits that header wrote, as they would count as part of the binary number.
    std::memset(big.b + 124, 0, 12);
    // The top bit of the first byte marks the field as base-256.
    big.b[124] = 0x80;
    uint64_t size = (uint64_t(9) << 30) + 5; // beyond the 8 GiB of 11 octal digits
    for (int i = 0; i < 8; ++i) {
        // The number is big-endian, so the lowest byte goes to 135, the last of the field, and the
        // highest to 128.
        big.b[135 - i] = uint8_t(size >> (8 * i));
    }
    big.seal();
    MemoryArchive a(Builder().add(big).end());
    mtar_header_t h;
    ASSERT_EQ(mtar_read_header(&a.tar, &h), MTAR_ESUCCESS);
    EXPECT_EQ(h.size, size);
    // The next header lies past the data, which this archive does not hold.
    EXPECT_EQ(mtar_next(&a.tar), MTAR_ESEEKFAIL);

    Record negative = big;
    // A first byte of 0xFF makes the number negative in two's complement, which can't be a size.
    negative.b[124] = 0xFF;
    negative.seal();
    MemoryArchive n(Builder().add(negative).end());
    EXPECT_EQ(mtar_read_header(&n.tar, &h), MTAR_EBADFIELD);
}

TEST(TarReader, DamagedArchivesEndWithAnError) {
    Record bad_size = header("x", '0', 0);
    bad_size.put(124, "00000000z00");
    // With a valid checksum the reader gets as far as the size field and its stray letter.
    bad_size.seal();
    Record long_l = header("././@LongLink", 'L', 600, Magic::Gnu);
    // The case cut in data takes bytes instead of end, so 512 bytes follow a header that promises
    // 4096. The broken pax record has the right length of 9 but no equals sign.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int err;
    } cases[] = {
        {"bad size", Builder().add(bad_size).end(), MTAR_EBADFIELD},
        {"cut in a header", std::vector<uint8_t>(300, 'a'), MTAR_EREADFAIL},
        {"cut in data", Builder().add(header("x", '0', 4096)).data("abc").bytes, MTAR_EREADFAIL},
        {"long name too long",
         Builder().add(long_l).data(std::string(600, 'q')).add(header("q", '0', 0)).end(),
         MTAR_ETOOLONG},
        {"broken pax", Builder().add(header("p", 'x', 9)).data("9 pathxx\n").end(), MTAR_EBADFIELD},
        {"empty", {}, MTAR_EREADFAIL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryArchive a(c.bytes);
        std::vector<Entry> e;
        EXPECT_EQ(walk(&a.tar, e), c.err);
    }
}

TEST(TarReader, HeaderReadTwiceReadsTheStreamOnce) {
    MemoryArchive a(Builder().file("one", "1").file("two", "22").end());
    mtar_header_t h;
    ASSERT_EQ(mtar_read_header(&a.tar, &h), MTAR_ESUCCESS);
    uint64_t pos = a.pos;
    ASSERT_EQ(mtar_read_header(&a.tar, &h), MTAR_ESUCCESS);
    // The second read must give the same header without moving on into the data.
    EXPECT_EQ(a.pos, pos);
    EXPECT_STREQ(h.name, "one");
    ASSERT_EQ(mtar_next(&a.tar), MTAR_ESUCCESS); // skips the unread data
    ASSERT_EQ(mtar_read_header(&a.tar, &h), MTAR_ESUCCESS);
    EXPECT_STREQ(h.name, "two");
    // The entry "one" lies behind the current position, so the search has to go back in the
    // stream.
    EXPECT_EQ(mtar_find(&a.tar, "one", &h), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_find(&a.tar, "three", &h), MTAR_ENOTFOUND);
    EXPECT_STREQ(mtar_strerror(MTAR_EBADCHKSUM), "bad checksum");
}

} // namespace
