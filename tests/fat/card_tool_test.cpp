// morvik-card as people use it: create a card image, put, get, list, remove, folders, free space,
// labels; exit status 2 with a message on bad arguments and damaged images.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "fat_test_util.h"

using namespace fattest;
namespace fsys = std::filesystem;

namespace {

// Runs the card program as a separate process for every step and judges it by its exit status and
// printed text, with a few looks at the raw image bytes. The CardTool fixture gives each test its
// own folder with a fresh 300 MiB image, so steps inside one test build on each other but tests do
// not. Status 0 means success, 1 a request that the card's contents or room did not allow, and 2
// bad arguments or a damaged image. Helpers from fat_test_util.h start the process and read and
// write the local files.
const std::string kTool = MORVIK_CARD;

// Owns a temporary folder for the length of a scope. Do not copy one: both copies would name the
// same folder, and the first to be destroyed would delete it under the other.
struct Dir {
    std::string path = temp_dir();
    ~Dir() {
        std::error_code ec;
        // The overload with an error code reports failure without throwing, which matters because
        // an exception leaving a destructor ends the program.
        fsys::remove_all(path, ec);
    }
    std::string at(const std::string& n) const { return path + "/" + n; }
};

// The arguments form one command line, so callers put single quotes around paths and labels that
// contain spaces. The text in out is replaced by each call, which is why one string can serve a
// whole test.
int card(const std::string& args, std::string* out = nullptr) {
    return run(kTool + " " + args, out);
}

// Reads four bytes, lowest first: 00 00 08 00 gives 0x00080000, or 524288. Each byte is widened to
// uint32_t before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed
// int. The caller must make sure that at + 3 is inside the vector.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

class CardTool : public ::testing::Test {
  protected:
    void SetUp() override {
        img_ = d_.at("card.img");
        std::string out;
        // A fatal failure in SetUp keeps the test body from running, so no test works on an image
        // that was not created.
        ASSERT_EQ(card("create " + img_ + " 300M", &out), 0) << out;
    }
    Dir d_;
    std::string img_;
};

TEST(CardToolArgs, HelpAndBadArguments) {
    std::string out;
    ASSERT_EQ(card("--help", &out), 0);
    for (const char* word :
         {"create", "ls", "put", "get", "rm", "mkdir", "df", "label", "/bkp", "/ext", "524288"}) {
        EXPECT_NE(out.find(word), std::string::npos) << word;
    }
    Dir d;
    struct Case {
        std::string args;
        const char* says;
    };
    // Several cases have more than one fault, and the expected text fixes which is reported.
    // 1000001 is below the minimum size but is refused for leaving 65 bytes after 1953 sectors,
    // and a bad volume path is refused before the missing image is noticed.
    const Case cases[] = {
        {"", "no command"},
        {"frobnicate x", "unknown command"},
        {"create " + d.at("a.img"), "create needs"},
        {"create " + d.at("a.img") + " 12Q", "bad size suffix"},
        {"create " + d.at("a.img") + " 100M", "at least 265M"},
        {"create " + d.at("a.img") + " 1000001", "512-byte sectors"},
        {"ls " + d.at("missing.img"), "No such file"},
        {"ls " + d.at("missing.img") + ":/other", "start with /bkp or /ext"},
        {"put " + d.at("x") + " " + d.at("a.img"), "expected IMAGE:/bkp"},
        {"get", "get needs"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(card(c.args, &out), 2) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
        EXPECT_NE(out.find("morvik-card:"), std::string::npos) << out;
    }
}

TEST(CardToolCreate, LargeImagesAreSparse) {
    Dir d;
    std::string img = d.at("big.img");
    std::string out;
    ASSERT_EQ(card("create " + img + " 16G", &out), 0) << out;
    struct stat st {};
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 16ull << 30);
    // st_blocks counts units of 512 bytes whatever the file system, so this compares the space
    // really taken, under 16 MiB, with a nominal size of 16 GiB.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 16ull << 20) << "the image is not sparse";
    ASSERT_EQ(card("df " + img, &out), 0) << out;
    EXPECT_NE(out.find("/ext   exFAT       32768"), std::string::npos) << out;
}

TEST_F(CardTool, CreateMakesTheDeviceLayout) {
    auto head = read_file(img_);
    head.resize(512);
    EXPECT_EQ(head[510], 0x55);
    EXPECT_EQ(head[511], 0xAA);
    // The partition table starts at byte 446 with 16 bytes per entry, so the entries looked at
    // here begin at 446, 462 and 478. Within an entry the type is at offset 4, the first sector at
    // 8 and the sector count at 12. Type 0 in the third marks it unused.
    EXPECT_EQ(head[446 + 4], 0x07);
    EXPECT_EQ(head[462 + 4], 0x07);
    EXPECT_EQ(head[478 + 4], 0x00);
    uint32_t s1 = le32(head, 446 + 8), n1 = le32(head, 446 + 12);
    uint32_t s2 = le32(head, 462 + 8), n2 = le32(head, 462 + 12);
    EXPECT_EQ(n1, 524288u);
    EXPECT_EQ(s2, s1 + n1);
    // The two partitions must fill the image to its last sector: 300 MiB is 614400 sectors of 512
    // bytes.
    EXPECT_EQ(uint64_t(s2) + n2, (300ull << 20) / 512);
    std::string out;
    ASSERT_EQ(card("df " + img_, &out), 0) << out;
    EXPECT_NE(out.find("/bkp   exFAT       32768"), std::string::npos) << out;
    EXPECT_NE(out.find("/ext   exFAT        4096"), std::string::npos)
        << out;                                            // 43 MiB: 4 KiB clusters
    EXPECT_NE(out.find("\"\""), std::string::npos) << out; // no labels
    // Each partition passes the exFAT checker.
    if (have_program("fsck.exfat")) {
        // Each partition is cut out into a file of its own because the checker expects a volume to
        // start at byte 0. On a machine without fsck.exfat this part is skipped and the test still
        // passes.
        for (auto [skip, count] : {std::pair<uint32_t, uint32_t>{s1, n1}, {s2, n2}}) {
            std::string part = d_.at("part.img");
            ASSERT_EQ(run("dd if=" + img_ + " of=" + part + " bs=512 skip=" + std::to_string(skip) +
                          " count=" + std::to_string(count) + " conv=sparse status=none"),
                      0);
            EXPECT_EQ(run("fsck.exfat -n " + part, &out), 0) << out;
        }
    }
}

TEST_F(CardTool, PutGetListRemove) {
    std::mt19937 rng(5);
    // 3 << 20 is 3145728 bytes, the size looked for in the listing below. The fixed seed gives the
    // same contents on every run.
    auto big = random_bytes(rng, 3 << 20);
    write_file(d_.at("big.bin"), big);
    write_file(d_.at("small.txt"), {'h', 'i', '\n'});
    fsys::create_directories(d_.at("tree/inner"));
    write_file(d_.at("tree/inner/leaf.dat"), {1, 2, 3});
    write_file(d_.at("tree/top.dat"), {4});
    std::string out;
    ASSERT_EQ(card("mkdir -p " + img_ + ":/ext/apps_data/update_executor", &out), 0) << out;
    // The same command a second time must succeed: with -p a folder that is already there is no
    // error, while the plain mkdir below fails with status 1.
    ASSERT_EQ(card("mkdir -p " + img_ + ":/ext/apps_data/update_executor", &out), 0) << out;
    EXPECT_EQ(card("mkdir " + img_ + ":/ext/apps_data", &out), 1);
    EXPECT_NE(out.find("already exists"), std::string::npos) << out;
    ASSERT_EQ(
        card("put " + d_.at("big.bin") + " " + d_.at("small.txt") + " " + img_ + ":/ext/apps_data/",
             &out),
        0)
        << out;
    ASSERT_EQ(card("put " + d_.at("small.txt") + " '" + img_ + ":/bkp/Renamed Copy.txt'", &out), 0)
        << out;
    ASSERT_EQ(card("put -r " + d_.at("tree") + " " + img_ + ":/ext", &out), 0) << out;
    ASSERT_EQ(card("ls " + img_ + ":/ext/apps_data", &out), 0) << out;
    EXPECT_NE(out.find("3145728"), std::string::npos) << out;
    EXPECT_NE(out.find("big.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("update_executor/"), std::string::npos) << out;
    // Without a volume in the path both volumes are listed, so the file on /bkp and the folder on
    // /ext show up in one output.
    ASSERT_EQ(card("ls " + img_, &out), 0) << out;
    EXPECT_NE(out.find("Renamed Copy.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("tree/"), std::string::npos) << out;
    // Back out, case-insensitively.
    ASSERT_EQ(card("get " + img_ + ":/EXT/Apps_Data/BIG.BIN " + d_.at("back.bin"), &out), 0) << out;
    EXPECT_TRUE(read_file(d_.at("back.bin")) == big);
    ASSERT_EQ(card("cat '" + img_ + ":/bkp/renamed copy.txt'", &out), 0) << out;
    EXPECT_EQ(out, "hi\n");
    ASSERT_EQ(card("get -r " + img_ + ":/ext/tree " + d_.at("out"), &out), 0) << out;
    EXPECT_TRUE(read_file(d_.at("out/inner/leaf.dat")) == (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(card("get " + img_ + ":/ext/nothing " + d_.at("x"), &out), 1);
    EXPECT_NE(out.find("no such file"), std::string::npos) << out;
    // Remove.
    EXPECT_EQ(card("rm " + img_ + ":/ext/tree", &out), 1);
    EXPECT_NE(out.find("not empty"), std::string::npos) << out;
    ASSERT_EQ(card("rm -r " + img_ + ":/ext/tree", &out), 0) << out;
    ASSERT_EQ(card("rm " + img_ + ":/ext/apps_data/big.bin", &out), 0) << out;
    ASSERT_EQ(card("ls " + img_ + ":/ext", &out), 0) << out;
    EXPECT_EQ(out.find("tree"), std::string::npos) << out;
    // The root of a volume is not something that can be removed, so this counts as a bad argument
    // and not as a failed removal.
    EXPECT_EQ(card("rm " + img_ + ":/ext", &out), 2);
}

TEST_F(CardTool, LabelShowSetClear) {
    std::string out;
    ASSERT_EQ(card("label " + img_ + ":/ext", &out), 0);
    // An empty label still prints its line end, so an unlabelled volume gives one empty line.
    EXPECT_EQ(out, "\n");
    ASSERT_EQ(card("label " + img_ + ":/ext 'Morvik SD'", &out), 0) << out;
    ASSERT_EQ(card("label " + img_ + ":/ext", &out), 0);
    EXPECT_EQ(out, "Morvik SD\n");
    ASSERT_EQ(card("df " + img_, &out), 0);
    EXPECT_NE(out.find("\"Morvik SD\""), std::string::npos) << out;
    EXPECT_EQ(card("label " + img_ + ":/ext 'far too long for a label'", &out), 2);
    EXPECT_NE(out.find("invalid label"), std::string::npos) << out;
    // A label belongs to a volume, so a path below the root is refused as a bad argument.
    EXPECT_EQ(card("label " + img_ + ":/ext/sub x", &out), 2);
    ASSERT_EQ(card("label " + img_ + ":/ext ''", &out), 0) << out;
    ASSERT_EQ(card("label " + img_ + ":/ext", &out), 0);
    EXPECT_EQ(out, "\n");
    // A label of characters beyond the BMP, as other tools write them.
    ASSERT_EQ(card("label " + img_ + ":/bkp 'SD \xF0\x9F\x92\xBE'", &out), 0) << out;
    ASSERT_EQ(card("label " + img_ + ":/bkp", &out), 0);
    EXPECT_EQ(out, "SD \xF0\x9F\x92\xBE\n");
}

// Files that differ from a tree on the card, or are missing: empty when they agree.
std::string compare_trees(const std::string& a, const std::string& b) {
    std::string diff;
    // Walks the first tree only, so an entry found just in the second goes unnoticed. Call it both
    // ways round to prove that two trees are equal.
    for (const auto& e : fsys::recursive_directory_iterator(a)) {
        std::string rel = fsys::relative(e.path(), a).string();
        fsys::path other = fsys::path(b) / rel;
        if (e.is_directory() ? !fsys::is_directory(other)
                             : read_file(e.path().string()) != read_file(other.string())) {
            diff += rel + "; ";
        }
    }
    return diff;
}

TEST_F(CardTool, GetCopiesAWholeVolume) {
    fsys::create_directories(d_.at("tree/inner"));
    write_file(d_.at("tree/inner/leaf.dat"), {1, 2, 3});
    write_file(d_.at("tree/top.dat"), {4});
    std::string out;
    ASSERT_EQ(card("put -r " + d_.at("tree") + " " + img_ + ":/ext", &out), 0) << out;
    ASSERT_EQ(card("put " + d_.at("tree/top.dat") + " " + img_ + ":/ext/", &out), 0) << out;
    for (const char* vol : {":/ext", ":/ext/", ":/EXT"}) {
        // Character 2 of the volume text is 'E' for the upper-case spelling alone, so the first
        // two rounds share copy0 and the third uses copy1. The folder is removed before each copy
        // because get -r into an existing folder would add a level named after the source.
        std::string local = d_.at(std::string("copy") + std::to_string(vol[2] == 'E'));
        fsys::remove_all(local);
        ASSERT_EQ(card("get -r " + img_ + vol + " " + local, &out), 0) << vol << ": " << out;
        EXPECT_EQ(compare_trees(d_.at("tree"), local + "/tree"), "") << vol;
        EXPECT_TRUE(read_file(local + "/top.dat") == std::vector<uint8_t>{4}) << vol;
    }
    EXPECT_EQ(card("get " + img_ + ":/ext " + d_.at("plain"), &out), 1);
    EXPECT_NE(out.find("is a folder (use get -r)"), std::string::npos) << out;
}

// exFAT names may end in dots and spaces; they go onto the card and come back as they are.
TEST_F(CardTool, NamesWithTrailingDotsAndSpaces) {
    const std::string names[] = {"b.", "x..", "trail2 ", "b"};
    fsys::create_directories(d_.at("odd/sub."));
    for (size_t i = 0; i < std::size(names); ++i) {
        // Each file holds its own index, so a name that lost its dot or space and landed on
        // another file is caught by its contents.
        write_file(d_.at("odd/" + names[i]), {uint8_t(i)});
    }
    write_file(d_.at("odd/sub./in"), {9});
    std::string out;
    ASSERT_EQ(card("put -r " + d_.at("odd") + " " + img_ + ":/ext", &out), 0) << out;
    ASSERT_EQ(card("ls " + img_ + ":/ext/odd", &out), 0) << out;
    for (const std::string& n : names) {
        // The line end right after the name makes the match exact: without it "b" would also be
        // found in the line for "b.", and a lost trailing space would go unseen.
        EXPECT_NE(out.find("  " + n + "\n"), std::string::npos) << "'" << n << "' in " << out;
    }
    ASSERT_EQ(card("get -r " + img_ + ":/ext/odd " + d_.at("back"), &out), 0) << out;
    EXPECT_EQ(compare_trees(d_.at("odd"), d_.at("back")), "");
    EXPECT_EQ(compare_trees(d_.at("back"), d_.at("odd")), "");
}

// An entry that cannot be copied is reported; the others are still copied, and the exit
// status says that not everything came.
TEST_F(CardTool, GetReportsWhatItCannotCopyAndGoesOn) {
    write_file(d_.at("a.txt"), {1});
    write_file(d_.at("x.txt"), {2});
    write_file(d_.at("z.txt"), {3});
    std::string out;
    // In this order in the folder: a.txt, sub, z.txt.
    ASSERT_EQ(card("mkdir " + img_ + ":/ext/tree", &out), 0) << out;
    ASSERT_EQ(card("put " + d_.at("a.txt") + " " + img_ + ":/ext/tree/", &out), 0) << out;
    ASSERT_EQ(card("mkdir " + img_ + ":/ext/tree/sub", &out), 0) << out;
    ASSERT_EQ(card("put " + d_.at("x.txt") + " " + img_ + ":/ext/tree/sub/", &out), 0) << out;
    ASSERT_EQ(card("put " + d_.at("z.txt") + " " + img_ + ":/ext/tree/", &out), 0) << out;
    fsys::create_directories(d_.at("out/tree"));
    // The folder out exists already, so the copy goes to out/tree. There this file blocks the
    // creation of the folder sub, and x.txt has nowhere to go.
    write_file(d_.at("out/tree/sub"), {0}); // a file where the folder "sub" would go
    EXPECT_EQ(card("get -r " + img_ + ":/ext/tree " + d_.at("out"), &out), 1) << out;
    EXPECT_NE(out.find("sub/x.txt"), std::string::npos) << out;
    EXPECT_TRUE(read_file(d_.at("out/tree/a.txt")) == std::vector<uint8_t>{1});
    EXPECT_TRUE(read_file(d_.at("out/tree/z.txt")) == std::vector<uint8_t>{3});
}

// A put that runs out of room leaves no part of the file on the card.
TEST(CardToolFull, FailedPutRemovesItsPartialFile) {
    Dir d;
    std::string img = d.at("small.img");
    std::string out;
    ASSERT_EQ(card("create " + img + " 265M", &out), 0) << out;
    ASSERT_EQ(card("df " + img + ":/ext", &out), 0) << out;
    const std::string free_before = out;
    std::mt19937 rng(3);
    // Of 265 MiB, 1 MiB lies before the first partition and 256 MiB belong to /bkp, which leaves 8
    // MiB for /ext. A file of 20 MiB cannot fit.
    write_file(d.at("big.bin"), random_bytes(rng, 20u << 20)); // more than /ext holds
    write_file(d.at("old.bin"), {5, 6});
    // A small file of the same name is on the card first, so the failing put is also a
    // replacement. Afterwards neither the old nor the new contents remain.
    ASSERT_EQ(card("put " + d.at("old.bin") + " " + img + ":/ext/big.bin", &out), 0) << out;
    EXPECT_EQ(card("put " + d.at("big.bin") + " " + img + ":/ext/", &out), 1) << out;
    EXPECT_NE(out.find("card full"), std::string::npos) << out;
    ASSERT_EQ(card("ls " + img + ":/ext", &out), 0) << out;
    EXPECT_EQ(out.find("big.bin"), std::string::npos) << out;
    ASSERT_EQ(card("df " + img + ":/ext", &out), 0) << out;
    // The free space was noted before old.bin was put, so equality shows that the clusters of both
    // the old file and the partial one were given back.
    EXPECT_EQ(out, free_before);
}

// A /bkp boot sector that claims more sectors than its partition holds: writing to it would
// overwrite /ext, so it is refused as damaged and nothing is written; /ext keeps working.
TEST_F(CardTool, VolumeLargerThanItsPartitionIsRefused) {
    std::string out;
    write_file(d_.at("f.txt"), {1, 2, 3});
    ASSERT_EQ(card("put " + d_.at("f.txt") + " " + img_ + ":/ext/", &out), 0) << out;
    {
        FILE* f = std::fopen(img_.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const uint8_t size[4] = {0x80, 0x1A, 0x06, 0x00}; // 400000 sectors
        // The sector count in the first partition entry is lowered and the boot sector is left
        // alone. The volume still claims 524288 sectors in a partition that now has 400000.
        std::fseek(f, 446 + 12, SEEK_SET);
        std::fwrite(size, 1, 4, f);
        std::fclose(f);
    }
    const auto written = fsys::last_write_time(img_);
    EXPECT_EQ(card("df " + img_ + ":/bkp", &out), 2) << out;
    EXPECT_NE(out.find("damaged"), std::string::npos) << out;
    EXPECT_EQ(card("put " + d_.at("f.txt") + " " + img_ + ":/bkp/", &out), 2) << out;
    EXPECT_TRUE(fsys::last_write_time(img_) == written) << "the image was written";
    ASSERT_EQ(card("cat " + img_ + ":/ext/f.txt", &out), 0) << out;
    EXPECT_EQ(out, std::string("\x01\x02\x03"));
}

TEST_F(CardTool, DamagedImagesExitTwo) {
    std::string out;
    // Boot sector of /bkp wiped.
    {
        FILE* f = std::fopen(img_.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // The first partition starts at sector 2048, that is 1 MiB into the image. Clearing that
        // one sector removes the boot sector of /bkp and touches nothing of /ext.
        std::fseek(f, 2048L * 512, SEEK_SET);
        std::vector<uint8_t> zeros(512, 0);
        std::fwrite(zeros.data(), 1, zeros.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(card("ls " + img_ + ":/bkp", &out), 2);
    EXPECT_NE(out.find("damaged"), std::string::npos) << out;
    EXPECT_EQ(card("ls " + img_ + ":/ext", &out), 0) << out; // the other volume still works
    // Cut short: /ext reaches past the end.
    ASSERT_EQ(::truncate(img_.c_str(), 290ll << 20), 0);
    // /ext runs from 257 MiB to 300 MiB, so an image cut to 290 MiB ends inside it. df without a
    // volume looks at both and fails because of this one.
    EXPECT_EQ(card("df " + img_, &out), 2);
    EXPECT_NE(out.find("damaged"), std::string::npos) << out;
    // Not a card at all.
    write_file(d_.at("junk.img"), std::vector<uint8_t>(1 << 20, 0x5A));
    EXPECT_EQ(card("ls " + d_.at("junk.img") + ":/ext", &out), 2);
}

} // namespace
