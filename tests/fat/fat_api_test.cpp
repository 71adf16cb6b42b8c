// The FatFs interface on memory drives: every volume type, the documented results and edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "fat_test_util.h"

using namespace fattest;

// The same tests run on drives of 4096-byte sectors (fat_api_4k_test, FAT_TEST_SS=4096).
#ifndef FAT_TEST_SS
#define FAT_TEST_SS 512
#endif

namespace {

// Calls the FatFs functions on drives held in memory and checks result codes, file contents and,
// in places, the bytes of the image. Each FatApi test runs once for every row of kKinds, on a
// volume that the fixture has just formatted and mounted. The FatPartitions tests set up drives
// and volumes themselves, and the ExfatVolume tests edit a formatted image before mounting it,
// with small helpers that find and patch its on-disk fields. The drive table and the binding of
// volumes to partitions are global, so a test that changes them has to put them back before it
// ends.
struct Kind {
    const char* name;
    BYTE fmt;
    uint64_t bytes;
    BYTE expect_type;
};

// The size decides the type where the format option leaves a choice: FM_FAT gives FAT12 on 2 MiB
// and FAT16 on 32 MiB. The last field lets SetUp confirm this, so a row whose size no longer fits
// its name fails at once. FM_SFD formats the drive without a partition table.
const Kind kKinds[] = {
    {"fat12", FM_FAT | FM_SFD, 2u << 20, FS_FAT12},
    {"fat16", FM_FAT | FM_SFD, 32u << 20, FS_FAT16},
#if FAT_TEST_SS == 512
    {"fat32", FM_FAT32 | FM_SFD, 64u << 20, FS_FAT32}, // 4 KiB sectors: FAT32 needs 256 MiB
#endif
    {"exfat", FM_EXFAT | FM_SFD, 64u << 20, FS_EXFAT},
};

// GoogleTest finds this by its name and signature and uses it to print the parameter in messages,
// in place of a dump of the struct's bytes.
void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

class FatApi : public ::testing::TestWithParam<Kind> {
  protected:
    // The order matters: the drive must be attached and the volume bound to it before f_mkfs can
    // write, and the mount comes last because it reads what f_mkfs wrote.
    void SetUp() override {
        // A packed FAT time stamp: year since 1980 from bit 25, month from 21, day from 16, hour
        // from 11, minute from 5 and seconds in steps of two, so 13 stands for 26 seconds. A fixed
        // clock makes the images repeatable.
        fathost::set_fixed_time((46u << 25) | (3u << 21) | (14u << 16) | (15u << 11) | (9u << 5) |
                                13);
        image_.assign(GetParam().bytes, 0);
        fathost::attach_memory(0, &image_, FAT_TEST_SS);
        bind_volume(0, 0);
        MKFS_PARM opt{GetParam().fmt, 0, 0, 0, 0};
        // The work area has to hold at least one sector; 4096 bytes do for both sector sizes the
        // tests are built with.
        BYTE work[4096];
        ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        ASSERT_EQ(fs_.fs_type, GetParam().expect_type);
    }
    void TearDown() override {
        // FatFs keeps a pointer to the mounted FATFS object, so it has to be unregistered before
        // the fixture, which owns fs_, is destroyed.
        f_mount(nullptr, "0:", 0);
        fathost::detach(0);
        reset_binding();
        fathost::set_fixed_time(0);
    }
    // The drive works directly on this vector, so a test can change the bytes here and see the
    // effect after a new mount. Keep the size unchanged while the drive is attached.
    std::vector<uint8_t> image_;
    FATFS fs_{};
};

TEST_P(FatApi, WriteReadBackAtEverySize) {
    std::mt19937 rng(1);
    // The sizes cover the empty file, both sides of the 512-byte edge, and lengths that take many
    // sectors and end in the middle of one.
    for (size_t n : {size_t(0), size_t(1), size_t(511), size_t(512), size_t(513), size_t(4096),
                     size_t(70000), size_t(300001)}) {
        auto data = random_bytes(rng, n);
        std::string path = "0:/f" + std::to_string(n) + ".bin";
        ASSERT_EQ(put(path, data), FR_OK) << n;
        std::vector<uint8_t> back;
        ASSERT_EQ(get(path, &back), FR_OK) << n;
        EXPECT_EQ(back, data) << n;
        FILINFO fi;
        ASSERT_EQ(f_stat(path.c_str(), &fi), FR_OK);
        EXPECT_EQ(fi.fsize, n);
        EXPECT_EQ(fi.fattrib & AM_DIR, 0);
    }
}

TEST_P(FatApi, OpenModes) {
    FIL f;
    // The two results tell apart what is missing: the last part of the path gives FR_NO_FILE, a
    // folder on the way to it gives FR_NO_PATH.
    EXPECT_EQ(f_open(&f, "0:/none.txt", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "0:/nodir/x.txt", FA_READ), FR_NO_PATH);
    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, "hello", 5, &bw), FR_OK);
    EXPECT_EQ(bw, 5u);
    UINT br;
    char buf[16];
    // The file was opened for writing alone, so reading is refused even though the data is there.
    // The refusal does not spoil the object, which still closes normally.
    EXPECT_EQ(f_read(&f, buf, 5, &br), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);
    // Closing invalidates the object, so a second close is reported and not carried out on a stale
    // file.
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    EXPECT_EQ(f_open(&f, "0:/a.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    // Append
    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    // FA_OPEN_APPEND places the pointer at the end, here behind the 5 bytes of "hello".
    EXPECT_EQ(f_tell(&f), 5u);
    ASSERT_EQ(f_write(&f, " world", 6, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_READ), FR_OK);
    EXPECT_EQ(f_size(&f), 11u);
    // 16 bytes are asked for and 11 exist. The end of the file is no error: the result stays FR_OK
    // and the count tells how much came.
    ASSERT_EQ(f_read(&f, buf, sizeof buf, &br), FR_OK);
    EXPECT_EQ(br, 11u);
    EXPECT_EQ(std::string(buf, br), "hello world");
    EXPECT_TRUE(f_eof(&f));
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);
    // Create always empties the file.
    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(f_size(&f), 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/a.txt", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, 0u);
    // Open always creates.
    ASSERT_EQ(f_open(&f, "0:/b.txt", FA_READ | FA_OPEN_ALWAYS), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(f_stat("0:/b.txt", &fi), FR_OK);
    // Directories are not files.
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    EXPECT_EQ(f_open(&f, "0:/d", FA_READ), FR_NO_FILE);
    // A folder in the way gives a different result here than with FA_READ above, because the call
    // asks to replace the item and not just to find it.
    EXPECT_EQ(f_open(&f, "0:/d", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_open(&f, "0:/", FA_READ), FR_INVALID_NAME);
}

TEST_P(FatApi, SeekPastEndExtendsWithZeros) {
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/s.bin", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    UINT bw, br;
    ASSERT_EQ(f_write(&f, "abc", 3, &bw), FR_OK);
    // On a file open for writing, a seek past the end enlarges it right away, before any write:
    // the size is already 100000 on return.
    ASSERT_EQ(f_lseek(&f, 100000), FR_OK);
    EXPECT_EQ(f_tell(&f), 100000u);
    EXPECT_EQ(f_size(&f), 100000u);
    ASSERT_EQ(f_write(&f, "z", 1, &bw), FR_OK);
    ASSERT_EQ(f_lseek(&f, 0), FR_OK);
    std::vector<uint8_t> all(100001);
    ASSERT_EQ(f_read(&f, all.data(), UINT(all.size()), &br), FR_OK);
    EXPECT_EQ(br, 100001u);
    EXPECT_EQ(std::memcmp(all.data(), "abc", 3), 0);
    // Bytes 3 to 99999 were never written and must read as zeros. The next byte is the "z" written
    // after the seek, which makes 100001 in all.
    for (size_t i = 3; i < 100000; ++i) {
        ASSERT_EQ(all[i], 0) << i;
    }
    EXPECT_EQ(all[100000], 'z');
    ASSERT_EQ(f_close(&f), FR_OK);
    // Read-only: seeking past the end stops at the end.
    ASSERT_EQ(f_open(&f, "0:/s.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, 500000), FR_OK);
    // Without write access the file cannot grow, so the seek succeeds but stops at the size of
    // 100001.
    EXPECT_EQ(f_tell(&f), 100001u);
    ASSERT_EQ(f_close(&f), FR_OK);
}

TEST_P(FatApi, TruncateAndRewrite) {
    std::mt19937 rng(2);
    DWORD free_start;
    FATFS* pfs;
    // Three counts of free clusters are compared: at the start, with the whole file on the volume,
    // and after truncation. The last check returns to the first number, so a cluster lost on the
    // way would show.
    ASSERT_EQ(f_getfree("0:", &free_start, &pfs), FR_OK);
    auto data = random_bytes(rng, 200000);
    ASSERT_EQ(put("0:/t.bin", data), FR_OK);
    DWORD free_before;
    ASSERT_EQ(f_getfree("0:", &free_before, &pfs), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/t.bin", FA_READ | FA_WRITE), FR_OK);
    ASSERT_EQ(f_lseek(&f, 1234), FR_OK);
    // f_truncate cuts at the current file pointer, so the seek to 1234 decides what stays. The 4
    // bytes written next bring the size to 1238.
    ASSERT_EQ(f_truncate(&f), FR_OK);
    EXPECT_EQ(f_size(&f), 1234u);
    UINT bw;
    ASSERT_EQ(f_write(&f, "tail", 4, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    std::vector<uint8_t> back;
    ASSERT_EQ(get("0:/t.bin", &back), FR_OK);
    ASSERT_EQ(back.size(), 1238u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1234, data.begin()));
    EXPECT_EQ(std::string(back.begin() + 1234, back.end()), "tail");
    DWORD free_after;
    ASSERT_EQ(f_getfree("0:", &free_after, &pfs), FR_OK);
    // Going from 200000 bytes to 1238 must free clusters at once, without waiting for the file to
    // be deleted.
    EXPECT_GT(free_after, free_before);
    // Truncate to zero releases everything.
    ASSERT_EQ(f_open(&f, "0:/t.bin", FA_WRITE), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_unlink("0:/t.bin"), FR_OK);
    DWORD free_empty;
    ASSERT_EQ(f_getfree("0:", &free_empty, &pfs), FR_OK);
    EXPECT_EQ(free_empty, free_start);
}

TEST_P(FatApi, DirectoriesListRewindRemove) {
    ASSERT_EQ(f_mkdir("0:/dir"), FR_OK);
    EXPECT_EQ(f_mkdir("0:/dir"), FR_EXIST);
    EXPECT_EQ(f_mkdir("0:/missing/sub"), FR_NO_PATH);
    std::map<std::string, size_t> want;
    for (int i = 0; i < 40; ++i) {
        std::string name = "entry number " + std::to_string(i) + ".dat";
        // File number i holds i bytes, so comparing the map of names and sizes also catches an
        // entry that is listed under the wrong name.
        std::vector<uint8_t> d(static_cast<size_t>(i), static_cast<uint8_t>(i));
        ASSERT_EQ(put("0:/dir/" + name, d), FR_OK);
        want[name] = size_t(i);
    }
    ASSERT_EQ(f_mkdir("0:/dir/Sub"), FR_OK);
    DIR dp;
    ASSERT_EQ(f_opendir(&dp, "0:/dir"), FR_OK);
    // The second pass reads the folder again through the same open object, so it proves that the
    // rewind at the end of the first one works.
    for (int pass = 0; pass < 2; ++pass) {
        std::map<std::string, size_t> got;
        bool saw_sub = false;
        FILINFO fi;
        for (;;) {
            ASSERT_EQ(f_readdir(&dp, &fi), FR_OK);
            // An empty name marks the end of the folder. The result is FR_OK there too, so the
            // name is the thing to test.
            if (!fi.fname[0]) {
                break;
            }
            if (fi.fattrib & AM_DIR) {
                EXPECT_STREQ(fi.fname, "Sub");
                saw_sub = true;
            } else {
                got[fi.fname] = size_t(fi.fsize);
            }
        }
        EXPECT_EQ(got, want);
        EXPECT_TRUE(saw_sub);
        ASSERT_EQ(f_readdir(&dp, nullptr), FR_OK); // rewind
    }
    ASSERT_EQ(f_closedir(&dp), FR_OK);
    // f_opendir treats a file as a path that does not lead to a folder, so the result is
    // FR_NO_PATH both for a file and for a missing name.
    EXPECT_EQ(f_opendir(&dp, "0:/dir/entry number 1.dat"), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&dp, "0:/nothing"), FR_NO_PATH);
    // The folder still holds entries, so it cannot be removed. Once they are all deleted, the same
    // call further down succeeds.
    EXPECT_EQ(f_unlink("0:/dir"), FR_DENIED);
    ASSERT_EQ(f_unlink("0:/dir/sub"), FR_OK); // any case
    for (auto& [name, size] : want) {
        ASSERT_EQ(f_unlink(("0:/dir/" + name).c_str()), FR_OK);
    }
    EXPECT_EQ(f_unlink("0:/dir"), FR_OK);
    EXPECT_EQ(f_stat("0:/dir", nullptr), FR_NO_FILE);
    EXPECT_EQ(f_unlink("0:/"), FR_INVALID_NAME);
    EXPECT_EQ(f_stat("0:/", nullptr), FR_INVALID_NAME);
}

TEST_P(FatApi, NamesLongCaseInsensitiveCaseKept) {
    // 255 characters is the longest name allowed; one more is refused as an invalid name in the
    // next step but one.
    std::string longname(255, 'x');
    longname.replace(0, 5, "Long_");
    ASSERT_EQ(put("0:/" + longname, {1, 2, 3}), FR_OK);
    EXPECT_EQ(put("0:/" + longname + "y", {1}), FR_INVALID_NAME);
    std::string upper = longname;
    for (auto& c : upper) {
        c = char(toupper(c));
    }
    FILINFO fi;
    ASSERT_EQ(f_stat(("0:/" + upper).c_str(), &fi), FR_OK);
    // The lookup ignores case, but the name reported is the one stored at creation and not the one
    // that was asked for.
    EXPECT_EQ(std::string(fi.fname), longname);
    // Non-ASCII, case folding beyond ASCII, a character outside the BMP.
    const std::string greek = "Ωμέγα-Ärger-日本語-\xF0\x9F\x98\x80.txt";
    ASSERT_EQ(put("0:/" + greek, {9}), FR_OK);
    ASSERT_EQ(f_stat("0:/ΩΜΈΓΑ-äRGER-日本語-\xF0\x9F\x98\x80.TXT", &fi), FR_OK);
    EXPECT_EQ(std::string(fi.fname), greek);
    // Short names keep their case.
    ASSERT_EQ(put("0:/readme.txt", {1}), FR_OK);
    ASSERT_EQ(put("0:/MiXed.Txt", {1}), FR_OK);
    ASSERT_EQ(f_stat("0:/README.TXT", &fi), FR_OK);
    // On FAT a name this short could be kept as an upper-case 8.3 entry alone, which would lose
    // the lower case. The test asks for the original spelling on every type.
    EXPECT_STREQ(fi.fname, "readme.txt");
    ASSERT_EQ(f_stat("0:/mixed.txt", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "MiXed.Txt");
    // Invalid names
    for (const char* bad :
         {"0:/a*b", "0:/a?b", "0:/a<b", "0:/a|b", "0:/a\"b", "0:/.", "0:/..", "0:/...", "0:/ . "}) {
        FIL f;
        // Two kinds are refused on all types: names with a reserved character, and names made of
        // nothing but dots and spaces.
        EXPECT_EQ(f_open(&f, bad, FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_NAME) << bad;
    }
    // Trailing dots and spaces: FAT drops them, exFAT keeps them as part of the name.
    ASSERT_EQ(put("0:/dots...", {1}), FR_OK);
    if (GetParam().expect_type == FS_EXFAT) {
        EXPECT_EQ(f_stat("0:/dots", &fi), FR_NO_FILE);
        ASSERT_EQ(f_stat("0:/dots...", &fi), FR_OK);
        EXPECT_STREQ(fi.fname, "dots...");
    } else {
        EXPECT_EQ(f_stat("0:/dots", &fi), FR_OK);
        EXPECT_STREQ(fi.fname, "dots");
    }
    // Paths: both separators, repeated separators, no drive prefix.
    ASSERT_EQ(f_mkdir("0:/p"), FR_OK);
    ASSERT_EQ(put("0:\\p\\\\q.txt", {1}), FR_OK);
    // A path without a drive number goes to volume 0, and a leading separator makes no difference
    // to it.
    EXPECT_EQ(f_stat("/p/q.txt", &fi), FR_OK);
    EXPECT_EQ(f_stat("p//q.txt", &fi), FR_OK);
    EXPECT_EQ(f_stat("5:/p", &fi), FR_INVALID_DRIVE);
    EXPECT_EQ(f_stat("x:/p", &fi), FR_INVALID_DRIVE);
}

// Names that differ only by trailing dots or spaces are different names on exFAT, and one name
// on FAT; a folder of such a name holds its files like any other.
TEST_P(FatApi, TrailingDotsAndSpaces) {
    const bool exfat = GetParam().expect_type == FS_EXFAT;
    const std::string names[] = {"b", "b.", "x..", "trail2 ", "b. ."};
    for (size_t i = 0; i < std::size(names); ++i) {
        // The index is the content. On FAT the names at 0, 1 and 4 reach the same file, so the
        // later puts overwrite it and 4 is what remains.
        ASSERT_EQ(put("0:/" + names[i], {uint8_t(i)}), FR_OK) << names[i];
    }
    for (size_t i = 0; i < std::size(names); ++i) {
        std::vector<uint8_t> back;
        ASSERT_EQ(get("0:/" + names[i], &back), FR_OK) << names[i];
        // FAT: "b", "b." and "b. ." are the one file "b", written last by "b. .".
        uint8_t want = uint8_t(i);
        if (!exfat && names[i][0] == 'b') {
            want = 4;
        }
        EXPECT_EQ(back, std::vector<uint8_t>{want}) << names[i];
    }
    std::map<std::string, int> listed;
    DIR dp;
    FILINFO fi;
    ASSERT_EQ(f_opendir(&dp, "0:/"), FR_OK);
    while (f_readdir(&dp, &fi) == FR_OK && fi.fname[0]) {
        // Counting and not just collecting the names shows a duplicate entry, which would appear
        // with a count of 2.
        ++listed[fi.fname];
    }
    f_closedir(&dp);
    if (exfat) {
        EXPECT_EQ(listed, (std::map<std::string, int>{
                              {"b", 1}, {"b.", 1}, {"x..", 1}, {"trail2 ", 1}, {"b. .", 1}}));
    } else {
        EXPECT_EQ(listed, (std::map<std::string, int>{{"b", 1}, {"x", 1}, {"trail2", 1}}));
    }
    ASSERT_EQ(f_mkdir("0:/dir."), FR_OK);
    ASSERT_EQ(put("0:/dir./inside", {7}), FR_OK);
    std::vector<uint8_t> back;
    ASSERT_EQ(get("0:/dir./inside", &back), FR_OK);
    EXPECT_EQ(back, std::vector<uint8_t>{7});
    // On exFAT the folder is called "dir." and "dir" does not exist, so the path breaks there. On
    // FAT the dot was dropped at creation and both spellings lead to it.
    EXPECT_EQ(f_stat("0:/dir/inside", nullptr), exfat ? FR_NO_PATH : FR_OK);
    // On FAT both spellings mean "dir", so this renames the folder to its own name and must not
    // fail with FR_EXIST.
    EXPECT_EQ(f_rename("0:/dir.", "0:/dir.."), FR_OK);
    EXPECT_EQ(f_stat("0:/dir../inside", nullptr), FR_OK);
    EXPECT_EQ(f_unlink("0:/x.."), FR_OK);
    EXPECT_EQ(f_stat("0:/x..", nullptr), FR_NO_FILE);
}

// Letter case follows the recommended up-case table (the one exFAT formatters write), not the
// Unicode database: some letters have an upper case there and none in the table.
TEST_P(FatApi, CaseFollowsTheRecommendedTable) {
    // A file is created under a and looked up under b; same says whether the table folds both to
    // one name.
    struct Pair {
        const char* a;
        const char* b;
        bool same;
    };
    // The word after the letter differs from pair to pair, so a lookup cannot hit a file left by
    // an earlier pair that folds to the same letter, as with the two lines that use U+01C4.
    const Pair pairs[] = {
        {"\u00B5 micro", "\u039C micro", false},       // µ and Greek capital mu
        {"\u0131 dotless", "I dotless", false},        // ı and I
        {"\u017F long s", "S long s", false},          // ſ and S
        {"\u01C5 title", "\u01C4 title", false},       // ǅ and Ǆ
        {"\u01C6 small dz", "\u01C4 small dz", true},  // ǆ and Ǆ
        {"\u10D0 georgian", "\u1C90 georgian", false}, // ა and Ა
        {"\uAB70 cherokee", "\u13A0 cherokee", false}, // ꭰ and Ꭰ
        {"\u1C80 cyrillic", "\u0412 cyrillic", false}, // ᲀ and В
        {"\u03D0 beta", "\u0392 beta", false},         // ϐ and Β
        {"\u03C2 sigma", "\u03A3 sigma", true},        // ς and Σ
        {"\u00E9t\u00E9", "\u00C9T\u00C9", true},      // été and ÉTÉ
    };
    for (const Pair& p : pairs) {
        ASSERT_EQ(put(std::string("0:/") + p.a, {1}), FR_OK) << p.a;
        FRESULT r = f_stat((std::string("0:/") + p.b).c_str(), nullptr);
        EXPECT_EQ(r, p.same ? FR_OK : FR_NO_FILE) << p.a << " / " << p.b;
    }
}

TEST_P(FatApi, RenameAndMove) {
    ASSERT_EQ(put("0:/one.txt", {1, 2}), FR_OK);
    ASSERT_EQ(f_mkdir("0:/d1"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/d1/inner"), FR_OK);
    ASSERT_EQ(put("0:/d1/inner/deep.bin", {7}), FR_OK);
    ASSERT_EQ(f_rename("0:/one.txt", "0:/two with a long name.txt"), FR_OK);
    EXPECT_EQ(f_stat("0:/one.txt", nullptr), FR_NO_FILE);
    std::vector<uint8_t> back;
    ASSERT_EQ(get("0:/two with a long name.txt", &back), FR_OK);
    EXPECT_EQ(back, (std::vector<uint8_t>{1, 2}));
    // Case-only rename.
    ASSERT_EQ(f_rename("0:/two with a long name.txt", "0:/TWO with a long name.txt"), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/two with a long name.txt", &fi), FR_OK);
    // The new name matches the old one without regard to case, yet the rename must not fail with
    // FR_EXIST and has to store the new spelling.
    EXPECT_STREQ(fi.fname, "TWO with a long name.txt");
    // Existing target
    ASSERT_EQ(put("0:/other", {3}), FR_OK);
    EXPECT_EQ(f_rename("0:/other", "0:/TWO with a long name.txt"), FR_EXIST);
    EXPECT_EQ(f_rename("0:/nothing", "0:/x"), FR_NO_FILE);
    EXPECT_EQ(f_rename("0:/other", "0:/nodir/x"), FR_NO_PATH);
    // Move a directory with contents; into itself is refused.
    ASSERT_EQ(f_mkdir("0:/d2"), FR_OK);
    ASSERT_EQ(f_rename("0:/d1/inner", "0:/d2/moved"), FR_OK);
    ASSERT_EQ(get("0:/d2/moved/deep.bin", &back), FR_OK);
    EXPECT_EQ(back, (std::vector<uint8_t>{7}));
    // Moving a folder below itself would cut it off from the root, so the new path is refused as
    // invalid.
    EXPECT_EQ(f_rename("0:/d2", "0:/d2/moved/again"), FR_INVALID_NAME);
    // Writing into the moved folder shows that it is still a working folder in its new place, not
    // just readable.
    ASSERT_EQ(put("0:/d2/moved/new.bin", {8}), FR_OK);
    // A rename changes folder entries within one volume and copies no data, so a target on another
    // drive number is refused.
    EXPECT_EQ(f_rename("0:/d2/moved/new.bin", "1:/x"), FR_INVALID_DRIVE);
    EXPECT_EQ(f_rename("0:/d2/moved/new.bin", "0:/d1/new.bin"), FR_OK);
    EXPECT_EQ(f_stat("0:/d1/new.bin", nullptr), FR_OK);
}

TEST_P(FatApi, LabelsAndSerial) {
    // A label has up to 11 UTF-16 units of at most 3 UTF-8 bytes each, which makes 33 bytes and
    // the final zero. A character of 4 bytes uses two units, so it does not need more room.
    TCHAR label[34];
    DWORD vsn = 0;
    ASSERT_EQ(f_getlabel("0:", label, &vsn), FR_OK);
    EXPECT_STREQ(label, "");
    ASSERT_EQ(f_setlabel("0:Morvik SD"), FR_OK);
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    // FAT stores labels in upper case, exFAT as they were given.
    EXPECT_STREQ(label, GetParam().expect_type == FS_EXFAT ? "Morvik SD" : "MORVIK SD");
    EXPECT_EQ(f_setlabel("0:this label is too long"), FR_INVALID_NAME);
    ASSERT_EQ(f_setlabel("0:"), FR_OK);
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
    // exFAT labels are 11 UTF-16 units: a character beyond the BMP takes two.
    const bool exfat = GetParam().expect_type == FS_EXFAT;
    // The text takes 3 + 2 + 5 = 10 units and fits on exFAT. A FAT label cannot hold that
    // character at all, so there the name is invalid whatever its length.
    EXPECT_EQ(f_setlabel("0:SD \xF0\x9F\x98\x80 card"), exfat ? FR_OK : FR_INVALID_NAME);
    if (exfat) {
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "SD \xF0\x9F\x98\x80 card");
        EXPECT_EQ(f_setlabel("0:\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                             "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"),
                  FR_OK); // 10 units
        EXPECT_EQ(f_setlabel("0:xy\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                             "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"),
                  FR_INVALID_NAME); // 12 units
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        // Five characters of 4 bytes each make 20, so the refused label of 12 units has left the
        // earlier one in place.
        EXPECT_EQ(std::strlen(label), 20u);
    }
    ASSERT_EQ(f_setlabel("0:Other"), FR_OK);
    // The label is not a file.
    DIR dp;
    FILINFO fi;
    ASSERT_EQ(f_opendir(&dp, "0:/"), FR_OK);
    // The label lives in the root folder as an entry of its own, but the listing must skip it.
    // With no files on the volume, the first read already reports the end.
    ASSERT_EQ(f_readdir(&dp, &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "");
}

TEST_P(FatApi, MountDeferredAndUnmount) {
    ASSERT_EQ(put("0:/m.txt", {1}), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/m.txt", FA_READ), FR_OK);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    UINT br;
    BYTE b;
    // The file was opened on a mount that is gone, so the object must be refused even though the
    // file itself is still on the volume.
    EXPECT_EQ(f_read(&f, &b, 1, &br), FR_INVALID_OBJECT);
    EXPECT_EQ(f_stat("0:/m.txt", nullptr), FR_NOT_ENABLED);
    FATFS other{};
    ASSERT_EQ(f_mount(&other, "0:", 0), FR_OK); // deferred: nothing read yet
    EXPECT_EQ(other.fs_type, 0);
    EXPECT_EQ(f_stat("0:/m.txt", nullptr), FR_OK);
    // The type is filled in by the first call that needs the volume, here f_stat, and not by the
    // deferred f_mount.
    EXPECT_EQ(other.fs_type, GetParam().expect_type);
    // The local object goes out of scope at the end of the test and must not stay registered, so
    // the fixture's own object takes its place again.
    f_mount(nullptr, "0:", 0);
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
}

TEST_P(FatApi, FullVolumeShortWrite) {
    DWORD nfree;
    FATFS* pfs;
    ASSERT_EQ(f_getfree("0:", &nfree, &pfs), FR_OK);
    // csize is in sectors, so free clusters times csize times the sector size gives bytes. The
    // cast keeps the product in 64 bits.
    uint64_t bytes = uint64_t(nfree) * pfs->csize * FAT_TEST_SS;
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/big", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    uint64_t total = 0;
    for (;;) {
        UINT bw;
        ASSERT_EQ(f_write(&f, chunk.data(), UINT(chunk.size()), &bw), FR_OK);
        total += bw;
        // A full volume is signalled by a count below the request and not by an error code, so
        // code that looks at the result alone would take this write for complete.
        if (bw < chunk.size()) {
            break;
        }
    }
    // The file must get every byte that f_getfree promised, with no cluster held back.
    EXPECT_EQ(total, bytes);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_getfree("0:", &nfree, &pfs), FR_OK);
    EXPECT_EQ(nfree, 0u);
    // A folder needs a cluster of its own, and none is left.
    EXPECT_EQ(f_mkdir("0:/nospace"), FR_DENIED);
    ASSERT_EQ(f_unlink("0:/big"), FR_OK);
    ASSERT_EQ(f_getfree("0:", &nfree, &pfs), FR_OK);
    EXPECT_EQ(uint64_t(nfree) * pfs->csize * FAT_TEST_SS, bytes);
}

TEST_P(FatApi, ManyFilesInOneFolder) {
    // More long names with one prefix than numbered short aliases "~1".."~1023" can hold.
    ASSERT_EQ(f_mkdir("0:/many"), FR_OK);
    char name[64];
    for (int i = 0; i < 1100; ++i) {
        std::snprintf(name, sizeof name, "0:/many/same prefix %04d.txt", i);
        FIL f;
        // FA_CREATE_NEW fails if the name is taken, so a new long name confused with an earlier
        // file would stop the loop with FR_EXIST.
        ASSERT_EQ(f_open(&f, name, FA_WRITE | FA_CREATE_NEW), FR_OK) << i;
        ASSERT_EQ(f_close(&f), FR_OK);
    }
    DIR d;
    FILINFO fi;
    ASSERT_EQ(f_opendir(&d, "0:/many"), FR_OK);
    std::map<std::string, int> seen;
    std::map<std::string, int> alt;
    for (;;) {
        ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
        if (!fi.fname[0]) {
            break;
        }
        // Both maps count how often a name was seen, and their sizes give the number of different
        // names. 1100 files must give 1100 long names and, on FAT, as many short ones.
        ++seen[fi.fname];
        if (fi.altname[0]) {
            ++alt[fi.altname];
        }
    }
    EXPECT_EQ(seen.size(), 1100u);
    if (GetParam().expect_type != FS_EXFAT) {
        EXPECT_EQ(alt.size(), 1100u); // every short alias is unique
    }
    ASSERT_EQ(f_stat("0:/many/SAME PREFIX 1099.TXT", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "same prefix 1099.txt");
}

TEST_P(FatApi, WriteErrorsAreReported) {
    std::vector<uint8_t> pristine = image_;
    std::mt19937 rng(9);
    auto data = random_bytes(rng, 150000);
    // Each round starts from the same image and lets writes fail after a different count. The
    // steps are close together at first and wider later, so that the failure falls into different
    // operations.
    for (int64_t n : {0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144}) {
        image_ = pristine;
        f_mount(nullptr, "0:", 0);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        // The write count is cleared after the mount, so the limit applies to the operations below
        // and not to the work of earlier rounds.
        fathost::drive(0).writes = 0;
        fathost::drive(0).fail_writes_after = n;
        bool saw_error = false;
        // Takes the result of one operation. Once a write has failed, later steps may miss a file
        // or find one in the way, so those results are accepted too, but nothing outside this list
        // is. Only FR_DISK_ERR counts as the failure having been reported.
        auto note = [&](FRESULT r) {
            EXPECT_TRUE(r == FR_OK || r == FR_DISK_ERR || r == FR_INT_ERR || r == FR_NO_FILE ||
                        r == FR_EXIST || r == FR_DENIED)
                << fr_name(r) << " after " << n << " writes";
            saw_error |= r == FR_DISK_ERR;
        };
        note(f_mkdir("0:/d"));
        note(put("0:/d/file one.bin", data));
        note(put("0:/second.txt", {1, 2, 3}));
        note(f_rename("0:/second.txt", "0:/d/second moved.txt"));
        note(f_unlink("0:/d/file one.bin"));
        note(f_setlabel("0:ERR"));
        // If no call reported a disk error, the drive must have seen no more than n writes, so
        // that the limit was never reached. Otherwise a failed write was swallowed.
        EXPECT_TRUE(saw_error || int64_t(fathost::drive(0).writes) <= n) << n;
        // The card comes back: the volume still mounts and reads without a crash.
        fathost::drive(0).fail_writes_after = -1;
        // A new mount drops what FatFs holds in memory, so the checks below see just what reached
        // the image.
        f_mount(nullptr, "0:", 0);
        FRESULT m = f_mount(&fs_, "0:", 1);
        // A write cut off at a bad moment may leave a volume that is not recognised. That is
        // allowed here; any other result is not.
        EXPECT_TRUE(m == FR_OK || m == FR_NO_FILESYSTEM) << fr_name(m);
        if (m == FR_OK) {
            DIR d;
            FILINFO fi;
            if (f_opendir(&d, "0:/") == FR_OK) {
                while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) {
                }
            }
        }
    }
    image_ = pristine;
    f_mount(nullptr, "0:", 0);
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
}

// The row's name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, FatApi, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.name); });

// Two volumes on two partitions of one drive, as the device's card.
TEST(FatPartitions, FdiskTwoVolumes) {
    std::vector<uint8_t> image(size_t(600) << 20, 0);
    fathost::attach_memory(0, &image);
    reset_binding();
    BYTE work[512];
    // The second size is the whole drive less the first partition, 1228800 - 524288 = 704512
    // sectors. That ignores the space before the first partition, so f_fdisk has to shorten it.
    // Entries up to 100 would be taken as percentages.
    LBA_t plist[] = {524288, image.size() / 512 - 524288, 0};
    ASSERT_EQ(f_fdisk(0, plist, work), FR_OK);
    MKFS_PARM opt{FM_EXFAT, 0, 0, 0, 0};
    ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    ASSERT_EQ(f_mkfs("1:", &opt, work, sizeof work), FR_OK);
    // MBR: two entries, exFAT type, sizes as asked (the second one cut to what remains).
    EXPECT_EQ(image[446 + 4], 0x07);
    EXPECT_EQ(image[462 + 4], 0x07);
    uint32_t s1 = image[446 + 8] | image[446 + 9] << 8 | image[446 + 10] << 16 |
                  uint32_t(image[446 + 11]) << 24;
    uint32_t n1 = image[446 + 12] | image[446 + 13] << 8 | image[446 + 14] << 16 |
                  uint32_t(image[446 + 15]) << 24;
    uint32_t s2 = image[462 + 8] | image[462 + 9] << 8 | image[462 + 10] << 16 |
                  uint32_t(image[462 + 11]) << 24;
    uint32_t n2 = image[462 + 12] | image[462 + 13] << 8 | image[462 + 14] << 16 |
                  uint32_t(image[462 + 15]) << 24;
    EXPECT_EQ(n1, 524288u);
    EXPECT_EQ(s2, s1 + n1);
    // The second partition ends exactly at the end of the drive, although the size asked for would
    // have gone past it.
    EXPECT_EQ(uint64_t(s2) + n2, image.size() / 512);
    FATFS a{}, b{};
    ASSERT_EQ(f_mount(&a, "0:", 1), FR_OK);
    ASSERT_EQ(f_mount(&b, "1:", 1), FR_OK);
    EXPECT_EQ(a.fs_type, FS_EXFAT);
    EXPECT_EQ(b.fs_type, FS_EXFAT);
    EXPECT_EQ(a.csize, 64); // 32 KiB clusters on a 256 MiB volume
    ASSERT_EQ(put("0:/on-bkp.txt", {1}), FR_OK);
    ASSERT_EQ(put("1:/on-ext.txt", {2}), FR_OK);
    // The same name is looked up on both volumes, which shows that the two drive numbers reach
    // different partitions.
    EXPECT_EQ(f_stat("0:/on-ext.txt", nullptr), FR_NO_FILE);
    EXPECT_EQ(f_stat("1:/on-ext.txt", nullptr), FR_OK);
    DWORD nclst;
    FATFS* pfs;
    ASSERT_EQ(f_getfree("0:", &nclst, &pfs), FR_OK);
    EXPECT_EQ(pfs, &a);
    // n_fatent is the number of clusters plus 2, because numbering starts at 2. The data area must
    // fit in the partition's 524288 sectors.
    EXPECT_LE(uint64_t(a.n_fatent - 2) * a.csize * 512, 524288ull * 512);
    // Any type by size: a 256 MiB volume becomes FAT32, labelled as the device does.
    MKFS_PARM any{FM_ANY, 0, 0, 0, 0};
    ASSERT_EQ(f_mkfs("0:", &any, work, sizeof work), FR_OK);
    ASSERT_EQ(f_mount(&a, "0:", 1), FR_OK);
    EXPECT_EQ(a.fs_type, FS_FAT32);
    // Formatting an existing partition also has to update its type in the partition table, here
    // from 0x07 for exFAT to 0x0C for FAT32.
    EXPECT_EQ(image[446 + 4], 0x0C);
    ASSERT_EQ(f_setlabel("0:Morvik SD"), FR_OK);
    // The second volume is still mounted and readable, so formatting the first one did not write
    // beyond its partition.
    EXPECT_EQ(f_stat("1:/on-ext.txt", nullptr), FR_OK);
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    fathost::detach(0);
}

TEST(FatPartitions, ResultsWithoutDriveOrVolume) {
    reset_binding();
    FILINFO fi;
    // No FATFS object is registered for the volume yet. This is told apart from the next case,
    // where one is registered but the drive behind it is missing.
    EXPECT_EQ(f_stat("0:/x", &fi), FR_NOT_ENABLED);
    FATFS fs{};
    ASSERT_EQ(f_mount(&fs, "0:", 0), FR_OK);
    EXPECT_EQ(f_stat("0:/x", &fi), FR_NOT_READY); // no drive attached
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NOT_READY);
    std::vector<uint8_t> blank(4 << 20, 0);
    fathost::attach_memory(0, &blank, FAT_TEST_SS);
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM);
    MKFS_PARM bad{0, 0, 0, 0, 0};
    EXPECT_EQ(f_mkfs("0:", &bad, nullptr, 0), FR_INVALID_PARAMETER);
    // In the default binding volume 0 is partition 1 of the drive, and f_mkfs does not create
    // partitions there. Bound to partition 0 below, it may lay out the whole drive.
    EXPECT_EQ(f_mkfs("0:", nullptr, nullptr, 0), FR_MKFS_ABORTED); // no partition 1 yet
    bind_volume(0, 0);
    ASSERT_EQ(f_mkfs("0:", nullptr, nullptr, 0), FR_OK); // whole drive in one partition
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    // The distance is fixed in bytes, so the sector number depends on the sector size: 2048 for
    // 512 bytes, 256 for 4096.
    EXPECT_EQ(fs.volbase, (1u << 20) / FAT_TEST_SS); // 1 MiB from the start
    fathost::drive(0).read_only = true;
    FIL f;
    EXPECT_EQ(f_open(&f, "0:/w", FA_WRITE | FA_CREATE_ALWAYS), FR_WRITE_PROTECTED);
    // Reading a protected drive is allowed, so the call gets as far as looking for the file and
    // reports that it is missing.
    EXPECT_EQ(f_open(&f, "0:/w", FA_READ), FR_NO_FILE);
    f_mount(nullptr, "0:", 0);
    fathost::detach(0);
    reset_binding();
}

// ---------------------------------------------------------------------------------------------
// exFAT volumes checked against their own layout: the up-case table, the partition size.

uint64_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    // Starts with the highest byte and shifts it up as the lower ones follow: 10 02 gives 0x02,
    // then 0x0210. Works for up to 8 bytes.
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | b[at + size_t(i)];
    }
    return v;
}

void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    // The counterpart of le(): lowest byte first. Bits of v above the given number of bytes are
    // dropped without notice.
    for (int i = 0; i < bytes; ++i) {
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
    }
}

uint32_t rotate_sum(uint32_t sum, uint8_t b) {
    // Rotates the sum right by one bit and adds the byte, modulo 2^32. With sum 1 and byte 2, the
    // low bit moves to the top and the result is 0x80000002.
    return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
}

// Rewrites the boot checksum sector of the exFAT volume starting at byte `base`.
void fix_boot_checksum(std::vector<uint8_t>& img, size_t base, size_t ss) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 11 * ss; ++i) {
        // Bytes 106, 107 and 112 hold the volume flags and the percentage in use. They change
        // while the volume is used, so the checksum leaves them out.
        if (i != 106 && i != 107 && i != 112) {
            sum = rotate_sum(sum, img[base + i]);
        }
    }
    // Sector 11, right after the 11 sectors that are summed, is filled with copies of the 4-byte
    // checksum.
    for (size_t i = 0; i < ss; i += 4) {
        put_le(img, base + 11 * ss + i, sum, 4);
    }
}

// Byte offset of the first root directory entry of `type` in the exFAT volume at `base`.
size_t root_entry(const std::vector<uint8_t>& img, size_t base, uint8_t type) {
    // Bytes 108 and 109 hold sizes as powers of two: 9 and 3 mean sectors of 512 bytes and
    // clusters of 8 sectors, or 4096 bytes.
    size_t ss = size_t(1) << img[base + 108];
    size_t cs = ss << img[base + 109];
    // The cluster area starts at the sector given at offset 88, and the root folder's cluster
    // number is at 96. Cluster numbers begin at 2, so cluster 2 is at the very start of the area.
    size_t heap = base + le(img, base + 88, 4) * ss;
    size_t root = heap + (le(img, base + 96, 4) - 2) * cs;
    // Looks through the first cluster of the root folder, 32 bytes per entry, which is enough on a
    // freshly formatted volume.
    for (size_t e = root; e < root + cs; e += 32) {
        if (img[e] == type) {
            return e;
        }
    }
    ADD_FAILURE() << "no root entry of type " << int(type);
    return root;
}

// Replaces the volume's up-case table (a byte string, fitting its clusters) and its checksum.
void replace_upcase(std::vector<uint8_t>& img, const std::vector<uint8_t>& table,
                    bool right_checksum = true) {
    // Entry type 0x82 describes the up-case table: checksum at offset 4, first cluster at 20 and
    // length in bytes at 24. All three places are used below to find the table and to describe the
    // new one.
    size_t e = root_entry(img, 0, 0x82);
    size_t ss = size_t(1) << img[108];
    size_t cs = ss << img[109];
    size_t at = le(img, 88, 4) * ss + (le(img, e + 20, 4) - 2) * cs;
    std::copy(table.begin(), table.end(), img.begin() + long(at));
    uint32_t sum = 0;
    for (uint8_t b : table) {
        sum = rotate_sum(sum, b);
    }
    // Flipping the lowest bit gives a sum that is sure to differ from the right one, whatever the
    // table holds.
    put_le(img, e + 4, right_checksum ? sum : sum ^ 1, 4);
    put_le(img, e + 24, table.size(), 8);
}

std::vector<uint8_t> words(std::initializer_list<uint16_t> w) {
    std::vector<uint8_t> b;
    for (uint16_t v : w) {
        // The table on the volume is made of 16-bit words, low byte first: 0x0041 becomes 41 00.
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    return b;
}

class ExfatVolume : public ::testing::Test {
  protected:
    // Formats but does not mount, so that a test can change the image first and then call mount().
    void SetUp() override {
        image_.assign(8u << 20, 0);
        fathost::attach_memory(0, &image_, FAT_TEST_SS);
        bind_volume(0, 0);
        MKFS_PARM opt{FM_EXFAT | FM_SFD, 0, 0, 0, 0};
        BYTE work[4096];
        ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    }
    void TearDown() override {
        f_mount(nullptr, "0:", 0);
        fathost::detach(0);
        reset_binding();
    }
    // Mounts the image as it is now; a refused mount must not write.
    FRESULT mount() {
        // The count is taken before the attempt, so the comparison covers the writes of this mount
        // alone and not those of formatting.
        uint64_t writes = fathost::drive(0).writes;
        FRESULT r = f_mount(&fs_, "0:", 1);
        if (r != FR_OK) {
            EXPECT_EQ(fathost::drive(0).writes, writes) << "a refused mount wrote";
        }
        return r;
    }
    std::vector<uint8_t> image_;
    FATFS fs_{};
};

TEST_F(ExfatVolume, FormatWritesTheRecommendedUpcaseTable) {
    size_t e = root_entry(image_, 0, 0x82);
    EXPECT_EQ(le(image_, e + 4, 4), 0xE619D30Du);
    EXPECT_EQ(le(image_, e + 24, 8), 5836u);
    ASSERT_EQ(mount(), FR_OK);
}

// exFAT name hash of a UTF-16 name already in upper case.
uint16_t name_hash(const std::u16string& up) {
    uint16_t h = 0;
    for (char16_t c : up) {
        // Both bytes of each character go into the hash, low byte first. The sum is 16 bits wide,
        // so the bit rotated out of the bottom returns as 0x8000.
        for (uint8_t b : {uint8_t(c), uint8_t(c >> 8)}) {
            h = uint16_t(((h & 1) ? 0x8000 : 0) + (h >> 1) + b);
        }
    }
    return h;
}

// The hash stored in the stream entry of the root item named `name`.
int stored_hash(const std::vector<uint8_t>& img, const std::u16string& name) {
    size_t ss = size_t(1) << img[108];
    size_t cs = ss << img[109];
    size_t root = le(img, 88, 4) * ss + (le(img, 96, 4) - 2) * cs;
    // An item takes at least three entries of 32 bytes, the file entry, the stream entry and one
    // name entry, so the last start looked at still has 96 bytes before the end of the cluster.
    for (size_t e = root; e + 96 <= root + cs; e += 32) {
        // 0x85 opens an item and 0xC0 is the stream entry right behind it. The name length is at
        // offset 3 of the stream entry, so items of another length are passed over before their
        // names are read.
        if (img[e] != 0x85 || img[e + 32] != 0xC0 || img[e + 35] != name.size()) {
            continue;
        }
        std::u16string n;
        for (size_t i = 0; i < name.size(); ++i) {
            // Each name entry holds 15 characters after 2 leading bytes. Character 0 is at e + 66,
            // and character 15 is the first of the next entry, at e + 98.
            n += char16_t(le(img, e + 64 + (i / 15) * 32 + 2 + (i % 15) * 2, 2));
        }
        if (n == name) {
            return int(le(img, e + 36, 2));
        }
    }
    // A hash has 16 bits, so -1 cannot equal one, and a missing item fails the comparison.
    return -1;
}

// With a table that maps every character to itself, letter case matters on the volume, and
// names are hashed as they are.
TEST_F(ExfatVolume, NamesFollowTheVolumesOwnTable) {
    // 0xFFFF followed by a count means that this many characters map to themselves. Here the count
    // 0xFFFF covers 0 to 0xFFFE, and the third word maps the last character, 0xFFFF, to itself.
    replace_upcase(image_, words({0xFFFF, 0xFFFF, 0xFFFF}));
    ASSERT_EQ(mount(), FR_OK);
    ASSERT_EQ(put("0:/ABC", {1}), FR_OK);
    EXPECT_EQ(f_stat("0:/abc", nullptr), FR_NO_FILE);
    // With no folding this is a second file beside "ABC", and the different contents read back
    // below show that neither name reaches the other's file.
    ASSERT_EQ(put("0:/abc", {2}), FR_OK);
    std::vector<uint8_t> back;
    ASSERT_EQ(get("0:/ABC", &back), FR_OK);
    EXPECT_EQ(back, std::vector<uint8_t>{1});
    ASSERT_EQ(get("0:/abc", &back), FR_OK);
    EXPECT_EQ(back, std::vector<uint8_t>{2});
    f_mount(nullptr, "0:", 0);
    EXPECT_EQ(stored_hash(image_, u"abc"), name_hash(u"abc"));
    EXPECT_EQ(stored_hash(image_, u"ABC"), name_hash(u"ABC"));
}

TEST_F(ExfatVolume, DamagedUpcaseTablesAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> table;
        bool right_checksum;
    };
    // Tables after the first have a right checksum, so they can be refused for their contents
    // alone. In the last one two characters are mapped and 65535 more follow, which runs past
    // 0xFFFF; in the third a count should follow 0xFFFF, but the table ends.
    const Case cases[] = {
        {"wrong checksum", words({0xFFFF, 0xFFFF, 0xFFFF}), false},
        {"maps past the last character", words({0xFFFF, 0xFFFF, 0x0041, 0x0042}), true},
        {"ends inside a count", words({0x0000, 0xFFFF}), true},
        {"count past the last character", words({0x0000, 0x0001, 0xFFFF, 0xFFFF}), true},
    };
    const std::vector<uint8_t> good = image_;
    for (const Case& c : cases) {
        image_ = good;
        replace_upcase(image_, c.table, c.right_checksum);
        EXPECT_EQ(mount(), FR_NO_FILESYSTEM) << c.what;
    }
    image_ = good;
    // The untouched image must mount, which shows that the refusals above come from the changed
    // tables and not from the setup.
    EXPECT_EQ(mount(), FR_OK);
}

// A boot sector that claims more sectors than its partition holds is no volume: writing to it
// would overwrite the next partition.
TEST(FatPartitions, VolumeLargerThanItsPartitionIsRefused) {
    for (BYTE fmt : {BYTE(FM_EXFAT), BYTE(FM_FAT)}) {
        SCOPED_TRACE(fmt == FM_EXFAT ? "exfat" : "fat");
        std::vector<uint8_t> image(size_t(64) << 20, 0);
        fathost::attach_memory(0, &image, FAT_TEST_SS);
        reset_binding();
        BYTE work[4096];
        LBA_t plist[] = {50, 50, 0}; // percent
        ASSERT_EQ(f_fdisk(0, plist, work), FR_OK);
        MKFS_PARM opt{fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
        ASSERT_EQ(f_mkfs("1:", &opt, work, sizeof work), FR_OK);
        const size_t ss = FAT_TEST_SS;
        const uint64_t start = le(image, 446 + 8, 4);
        const uint64_t psize = le(image, 446 + 12, 4);
        const size_t base = size_t(start * ss);
        if (fmt == FM_EXFAT) {
            // The exFAT volume length is an 8-byte sector count at offset 72 of the boot sector.
            // 16 sectors more than the partition has put its end inside the next one.
            put_le(image, base + 72, psize + 16, 8);
            // Without this the mount would already fail on the checksum, and the test would say
            // nothing about the size.
            fix_boot_checksum(image, base, ss);
        } else if (le(image, base + 19, 2)) {
            put_le(image, base + 19, psize + 16, 2);
        } else {
            // FAT keeps its sector count in 2 bytes at offset 19 or, if those are zero, in 4 bytes
            // at offset 32. The field in use is the one that has to change.
            put_le(image, base + 32, psize + 16, 4);
        }
        for (BYTE pt : {BYTE(1), BYTE(0)}) { // the partition, and the first volume found
            bind_volume(0, pt);
            FATFS fs{};
            uint64_t writes = fathost::drive(0).writes;
            EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM) << "partition " << int(pt);
            FIL f;
            // The failed mount leaves the FATFS object registered, so f_open tries to mount the
            // volume again. That second path must refuse it too, before anything is written.
            EXPECT_EQ(f_open(&f, "0:/x", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_FILESYSTEM);
            EXPECT_EQ(fathost::drive(0).writes, writes) << "the refused volume was written";
            f_mount(nullptr, "0:", 0);
        }
        // Returns volume 1 to its default, partition 2, and undoes the bindings made for volume 0
        // in the loop.
        reset_binding();
        FATFS second{};
        EXPECT_EQ(f_mount(&second, "1:", 1), FR_OK); // the next partition is untouched
        f_mount(nullptr, "1:", 0);
        fathost::detach(0);
    }
}

} // namespace
