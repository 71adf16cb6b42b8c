// DfuSe files: the header and CRC checks, and the page walk with its skips and failures.
#include <gtest/gtest.h>

#include <map>

#include "dfuse_writer.h"
#include "toolbox/update_lib/dfu_file.h"
#include "update_fakes.h"

using updatetest::flash;
using updatetest::kFlashBase;
using updatetest::kPage;
using updatetest::OpenFile;

namespace {

// Vendor, product and device, in this order.
const DfuValidationParams kParams{0x0483, 0xDF11, 0xFFFF};

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats after 256 bytes, which would make all pages alike. The added i >> 8
        // starts the next page 32 higher, so data from a wrong page shows.
        data[i] = uint8_t(i * 7 + seed + (i >> 8));
    }
    return data;
}

// What the page task saw, page by page.
struct Pages {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> calls;
    std::vector<uint8_t> progress;
    int fail_at = -1; // the call that returns false
};
// The page callback has no context argument, so it finds the running test's record here; SetUp()
// and TearDown() set and clear it.
Pages* g_pages = nullptr;

bool record_page(uint16_t page, const uint8_t* data, uint16_t length) {
    g_pages->calls.emplace_back(page, std::vector<uint8_t>(data, data + length));
    // The call is recorded before it fails, so fail_at = 1 leaves two entries. The default of -1
    // matches no index.
    return int(g_pages->calls.size()) - 1 != g_pages->fail_at;
}
void record_progress(uint8_t percent, void* context) {
    static_cast<Pages*>(context)->progress.push_back(percent);
}

size_t g_rejected = 0; // the one address the callback refuses
bool refuse_one(size_t address) {
    return address != g_rejected;
}

class DfuFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The flash fake is global and one test enlarges it, so each test starts again from 2 MB.
        flash.size = 2 * 1024 * 1024;
        g_pages = &pages;
    }
    void TearDown() override {
        g_pages = nullptr;
        // By now the files are closed, so a block still in use was leaked by the code under test.
        EXPECT_EQ(toolboxtest::fakes.heap_blocks, 0);
    }
    uint8_t headers(const std::vector<uint8_t>& bytes) {
        OpenFile f(storage, "/ext/a.dfu", bytes);
        return dfu_file_validate_headers(f.file, &kParams);
    }
    bool crc(const std::vector<uint8_t>& bytes) {
        OpenFile f(storage, "/ext/a.dfu", bytes);
        return dfu_file_validate_crc(f.file, nullptr, nullptr);
    }
    // Runs both stages in their order: the header check supplies the number of targets that the
    // walk needs. A file with bad headers fails the EXPECT, so a false result in a test comes from
    // the walk itself.
    bool walk(const std::vector<uint8_t>& bytes, DfuAddressValidationCb address_cb = nullptr) {
        OpenFile f(storage, "/ext/a.dfu", bytes);
        const uint8_t targets = dfu_file_validate_headers(f.file, &kParams);
        EXPECT_GT(targets, 0);
        DfuUpdateTask task{record_page, record_progress, address_cb, &pages};
        return dfu_file_process_targets(&task, f.file, targets);
    }
    Storage storage;
    Pages pages;
};

TEST_F(DfuFile, AcceptsAGoodFileAndWalksItPageByPage) {
    // With pages of 8192 bytes this takes three, the last of them 100 bytes long. The second
    // element starts at page 10, so the numbers must jump.
    const auto first = pattern(2 * kPage + 100, 1);
    const auto second = pattern(kPage, 2);
    const auto bytes = dfuse::file(
        {{"Internal Flash",
          {{uint32_t(kFlashBase), first}, {uint32_t(kFlashBase + 10 * kPage), second}}}});
    EXPECT_TRUE(crc(bytes));
    EXPECT_EQ(headers(bytes), 1);
    ASSERT_TRUE(walk(bytes));
    ASSERT_EQ(pages.calls.size(), 4u);
    const std::vector<uint16_t> numbers{0, 1, 2, 10};
    const std::vector<size_t> lengths{kPage, kPage, 100, kPage};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pages.calls[i].first, numbers[i]);
        EXPECT_EQ(pages.calls[i].second.size(), lengths[i]);
    }
    EXPECT_TRUE(std::equal(pages.calls[2].second.begin(), pages.calls[2].second.end(),
                           first.begin() + 2 * kPage));
    EXPECT_EQ(pages.calls[3].second, second);
    // 0 and the three steps of the first element, then 0 and 100 for the second.
    const std::vector<uint8_t> progress{0, 49, 99, 100, 0, 100};
    EXPECT_EQ(pages.progress, progress);
}

TEST_F(DfuFile, WalksEveryTargetInFileOrder) {
    // The first target has the higher address, so a walk sorted by address would give 1 before 3.
    const auto bytes = dfuse::file({{"a", {{uint32_t(kFlashBase + 3 * kPage), pattern(10, 1)}}},
                                    {"b", {{uint32_t(kFlashBase + kPage), pattern(20, 2)}}}});
    EXPECT_EQ(headers(bytes), 2);
    ASSERT_TRUE(walk(bytes));
    ASSERT_EQ(pages.calls.size(), 2u);
    EXPECT_EQ(pages.calls[0].first, 3);
    EXPECT_EQ(pages.calls[1].first, 1);
    EXPECT_EQ(pages.calls[1].second, pattern(20, 2));
}

TEST_F(DfuFile, SuffixSignatureLettersAreNotChecked) {
    auto bytes = dfuse::file({{"", {{uint32_t(kFlashBase), pattern(64, 3)}}}});
    // The suffix is the last 16 bytes. Its three signature letters lie at 8 to 10, followed by the
    // length byte and the four CRC bytes.
    const size_t s = bytes.size() - 16;
    bytes[s + 8] = 'x';
    bytes[s + 9] = 'y';
    bytes[s + 10] = 'z';
    // The CRC is computed again so that the changed letters are the only difference left.
    dfuse::reseal(bytes);
    EXPECT_TRUE(crc(bytes));
    EXPECT_EQ(headers(bytes), 1);
}

TEST_F(DfuFile, RefusesHeadersThatDoNotMatch) {
    const auto good = dfuse::file({{"", {{uint32_t(kFlashBase), pattern(64, 3)}}}});
    const size_t s = good.size() - 16;
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    // Each case changes one byte. The suffix fields are little-endian, so 0x84 at s + 4 turns
    // vendor 0x0483 into 0x0484, and 0x12 at s + 2 turns product 0xDF11 into 0xDF12.
    const Case cases[] = {
        {"signature", 4, 'X'},
        {"version 2", 5, 2},
        {"image size one more", 6, uint8_t(good[6] + 1)},
        {"image size one less", 6, uint8_t(good[6] - 1)},
        {"bLength 15", s + 11, 15},
        {"bcdDFU 0x0100", s + 6, 0x00},
        {"vendor", s + 4, 0x84},
        {"product", s + 2, 0x12},
        {"device", s + 0, 0xFE},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        bytes[c.offset] = c.value;
        dfuse::reseal(bytes);
        EXPECT_EQ(headers(bytes), 0) << c.what;
    }
    // The untouched file passes, so the refusals above come from the changed bytes.
    EXPECT_EQ(headers(good), 1);
}

TEST_F(DfuFile, RefusesFilesTooShortForTheirHeaders) {
    const auto good = dfuse::file({{"", {{uint32_t(kFlashBase), pattern(8, 3)}}}});
    // The prefix takes 11 bytes and the suffix 16, so 26 is one short of holding both, and 11 is a
    // prefix with nothing after it.
    for (size_t size : {0, 5, 11, 15, 26}) {
        EXPECT_EQ(headers(std::vector<uint8_t>(good.begin(), good.begin() + long(size))), 0)
            << size;
    }
}

TEST_F(DfuFile, ZeroTargetsPassesTheHeaderCheckWithZero) {
    const auto bytes = dfuse::file({});
    EXPECT_TRUE(crc(bytes));
    // A result of 0 thus stands for a refused header as well as for a valid file without targets;
    // callers can't tell them apart by it.
    EXPECT_EQ(headers(bytes), 0);
}

TEST_F(DfuFile, OneFlippedBitFailsTheCrcCheck) {
    const auto good = dfuse::file({{"", {{uint32_t(kFlashBase), pattern(3000, 4)}}}});
    // The first byte, a data byte, the last byte the CRC covers and the last byte of the stored
    // CRC itself.
    for (size_t offset : {size_t(0), size_t(300), good.size() - 5, good.size() - 1}) {
        auto bytes = good;
        bytes[offset] ^= 0x10;
        EXPECT_FALSE(crc(bytes)) << offset;
    }
}

TEST_F(DfuFile, CrcCheckReportsProgressPerBlock) {
    const auto bytes = dfuse::file({{"", {{uint32_t(kFlashBase), pattern(2000, 4)}}}});
    OpenFile f(storage, "/ext/a.dfu", bytes);
    ASSERT_TRUE(dfu_file_validate_crc(f.file, record_progress, &pages));
    // 2310 bytes: after 512, 1024, 1536 and 2048.
    const std::vector<uint8_t> expected{22, 44, 66, 88};
    EXPECT_EQ(pages.progress, expected);
}

TEST_F(DfuFile, UnalignedElementFailsTheWalkWithoutATask) {
    // 4096 is half a page. The element is refused before any page reaches the task.
    const auto bytes = dfuse::file({{"", {{uint32_t(kFlashBase + 4096), pattern(100, 5)}}}});
    EXPECT_FALSE(walk(bytes));
    EXPECT_TRUE(pages.calls.empty());
}

TEST_F(DfuFile, RejectedElementIsSkippedAndTheNextIsReadFromItsPlace) {
    const auto next = pattern(300, 7);
    const auto bytes = dfuse::file({{"",
                                     {{uint32_t(kFlashBase), pattern(kPage + 5, 6)},
                                      {uint32_t(kFlashBase + 4 * kPage), next}}}});
    toolboxtest::LogCapture log;
    // Its start address passes, so this shows that refusing the end alone is enough to skip the
    // element.
    g_rejected = kFlashBase + kPage + 5; // the first element's end
    ASSERT_TRUE(walk(bytes, refuse_one));
    ASSERT_EQ(pages.calls.size(), 1u);
    EXPECT_EQ(pages.calls[0].first, 4);
    // The skipped 8197 bytes must still be passed over in the file, or this data would begin
    // inside the first element.
    EXPECT_EQ(pages.calls[0].second, next);
    EXPECT_NE(log.text.find("[W][DfuFile] \x1b[0mUpdate task address callback failed for element "
                            "at 0x08000000, size 8197, skipping"),
              std::string::npos)
        << log.text;
    // A skipped element reports 0 and 100 too, so progress looks complete for it.
    const std::vector<uint8_t> progress{0, 100, 0, 100};
    EXPECT_EQ(pages.progress, progress);
}

TEST_F(DfuFile, AFailingPageTaskEndsTheWalk) {
    const auto bytes = dfuse::file({{"",
                                     {{uint32_t(kFlashBase), pattern(3 * kPage, 6)},
                                      {uint32_t(kFlashBase + 8 * kPage), pattern(10, 1)}}}});
    // The second page fails, so neither the third nor the next element is reached.
    pages.fail_at = 1;
    EXPECT_FALSE(walk(bytes));
    EXPECT_EQ(pages.calls.size(), 2u);
}

TEST_F(DfuFile, ElementsMustLieInsideTheFlash) {
    // Ending exactly at the free end is fine; one page further is not.
    const uint32_t last = uint32_t(kFlashBase + flash.size - 2 * kPage);
    EXPECT_TRUE(walk(dfuse::file({{"", {{last, pattern(2 * kPage, 8)}}}})));
    // 2 MB hold 256 pages of 8192 bytes, so the last number is 255.
    EXPECT_EQ(pages.calls.back().first, 255);
    // Cleared so that the next count belongs to the next walk alone.
    pages.calls.clear();
    EXPECT_FALSE(walk(dfuse::file({{"", {{last, pattern(3 * kPage, 8)}}}})));
    // Pages 254 and 255 are handed over before the third is refused: the upper limit is checked
    // page by page, and a failed walk may already have delivered data.
    EXPECT_EQ(pages.calls.size(), 2u);
    // One page below the start of the flash is refused as well.
    EXPECT_FALSE(walk(dfuse::file({{"", {{uint32_t(kFlashBase - kPage), pattern(16, 8)}}}})));
}

TEST_F(DfuFile, PagesAbove255OfALargeFlashKeepTheirNumbers) {
    flash.size = 4 * 1024 * 1024;
    // 300 doesn't fit in 8 bits and would become 44. The one extra byte adds a short page, 301.
    const uint32_t address = uint32_t(kFlashBase + 300 * kPage);
    ASSERT_TRUE(walk(dfuse::file({{"", {{address, pattern(kPage + 1, 9)}}}})));
    ASSERT_EQ(pages.calls.size(), 2u);
    EXPECT_EQ(pages.calls[0].first, 300);
    EXPECT_EQ(pages.calls[1].first, 301);
}

TEST_F(DfuFile, TruncatedElementDataFailsTheWalk) {
    auto bytes = dfuse::body({{"", {{uint32_t(kFlashBase), pattern(kPage + 10, 9)}}}});
    // The element header announces more than the file holds.
    bytes[11 + 274 + 4] = 0xFF;
    bytes[11 + 274 + 5] = 0xFF;
    // The suffix is added after the change, so its CRC covers the altered bytes and the headers
    // still pass.
    dfuse::append_suffix(bytes, {});
    EXPECT_FALSE(walk(bytes));
}

} // namespace
