// The resource manifest reader: entries forwards, backwards from the end, skipped and ending
// lines.
#include <gtest/gtest.h>

#include "toolbox/update_lib/resource_manifest.h"
#include "update_fakes.h"

namespace {

// Byte i of the decoded hash is i * 0x11, so a swapped or shifted digit shows up at once: index 5
// must give 0x55 and index 15 0xFF.
const char kHash[] = "00112233445566778899aabbccddeeff";

class ResourceManifest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (reader != nullptr) {
            resource_manifest_reader_free(reader);
        }
        // Counted after the free, so blocks that the reader leaves behind fail the test that made
        // them.
        EXPECT_EQ(toolboxtest::fakes.heap_blocks, 0);
    }
    void open(const std::string& text) {
        storage.files["/ext/Manifest"].assign(text.begin(), text.end());
        reader = resource_manifest_reader_alloc(&storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/Manifest"));
    }
    // Every entry as "<type>:<name>[:<size>]" from `step` until it returns null.
    std::vector<std::string> all(ResourceManifestEntry* (*step)(ResourceManifestReader*)) {
        std::vector<std::string> out;
        // A step that never returns null ends after 100 entries, and the comparison fails instead
        // of the test hanging.
        for (int guard = 0; guard < 100; ++guard) {
            ResourceManifestEntry* e = step(reader);
            if (e == nullptr) {
                break;
            }
            std::string text = std::to_string(int(e->type)) + ":" + mavo_string_get_cstr(e->name);
            if (e->type == ResourceManifestEntryTypeFile) {
                text += ":" + std::to_string(e->size);
            }
            out.push_back(text);
        }
        return out;
    }
    Storage storage;
    ResourceManifestReader* reader = nullptr;
};

TEST_F(ResourceManifest, ReadsEveryKindOfLine) {
    // One text mixes CRLF, a blank line, spaces around an entry and a comment. The file's name
    // holds a colon itself, so splitting must stop after the size.
    open(std::string("V:0\r\nT:1700000000\n\n  D:apps \n# comment\nF:") + kHash +
         ":42:apps/a:b.txt\n");
    const std::vector<std::string> expected{"1:0", "2:1700000000", "3:apps", "4:apps/a:b.txt:42"};
    EXPECT_EQ(all(resource_manifest_reader_next), expected);
    // all() has read to the end, so without the rewind the loop below would get null. The fourth
    // entry is then the file line again, whose hash is checked.
    ASSERT_TRUE(resource_manifest_rewind(reader));
    ResourceManifestEntry* e = nullptr;
    for (int i = 0; i < 4; ++i) {
        e = resource_manifest_reader_next(reader);
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hash[0], 0x00);
    EXPECT_EQ(e->hash[5], 0x55);
    EXPECT_EQ(e->hash[15], 0xFF);
}

TEST_F(ResourceManifest, BackwardsFromTheEndGivesTheEntriesInReverse) {
    open(std::string("D:a\nD:a/b\nF:") + kHash + ":1:a/b/c\nD:z\n");
    // Reading to the end puts the reader behind the last entry, so the first step back gives D:z.
    while (resource_manifest_reader_next(reader) != nullptr) {
    }
    const std::vector<std::string> expected{"3:z", "4:a/b/c:1", "3:a/b", "3:a"};
    EXPECT_EQ(all(resource_manifest_reader_previous), expected);
}

TEST_F(ResourceManifest, ShortHashIsSkippedAndABadSizeEndsTheReading) {
    // Dropping one digit leaves 31, and that line is passed over. The size "12x" then stops the
    // reading, so D:after never appears.
    open(std::string("D:a\nF:") + std::string(kHash).substr(1) + ":5:short\nF:" + kHash +
         ":12x:bad\nD:after\n");
    const std::vector<std::string> expected{"3:a"};
    EXPECT_EQ(all(resource_manifest_reader_next), expected);
}

TEST_F(ResourceManifest, MissingFileDoesNotOpen) {
    reader = resource_manifest_reader_alloc(&storage);
    // The reader stays allocated after the failed open, and TearDown still frees it and counts the
    // heap.
    EXPECT_FALSE(resource_manifest_reader_open(reader, "/ext/Manifest"));
}

} // namespace
