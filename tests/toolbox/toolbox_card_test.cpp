// The toolbox on the storage service, on the board: archives written by GNU tar, bsdtar and
// Python's tarfile, plain, gzip-compressed at several levels and heatshrink-compressed, put on
// a card image with morvik-card, unpacked by the test image, read back with morvik-card and
// compared file by file with GNU tar's extraction of the same archive; damaged archives fail
// with their log lines and leave a card that fsck.exfat finds clean.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "boot_harness.h"
#include "device_log.h"
#include "heatshrink_util.h"
#include "nvm_fixture.h"
#include "storage_test_util.h"
#include "toolbox_card_scenarios.h"

namespace fs = std::filesystem;

namespace {

using storage_test::run;

// Reads the file as raw bytes through stream iterators. A file that can't be opened gives an empty
// string instead of an error, so a caller for whom that matters has to check existence first, as
// compare_with_gnu_tar does.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before a command-line tool opens the file.
void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

// A non-zero exit records a test failure with the command and its output, but the test goes on and
// the caller still gets whatever was printed.
std::string sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(run(command, &out), 0) << command << "\n" << out;
    return out;
}

// Puts seven bytes in front of the packed data: "HSDS", a 1, then the window and look-ahead
// exponents, so 13 and 4 stand for 2^13 and 2^4. They have to be the values given to compress, as
// the bit stream doesn't repeat them.
std::string heatshrink_file(const std::string& tar, uint8_t w, uint8_t l) {
    std::string out = {'H', 'S', 'D', 'S', 1, char(w), char(l)};
    const std::vector<uint8_t> packed = hstest::compress({tar.begin(), tar.end()}, w, l);
    return out.append(packed.begin(), packed.end());
}

struct Boot {
    std::vector<std::string> reports; // the lines under "Test"
    std::string serial;
};

// The scenario byte goes into the board's folder before the image starts, since the image picks
// its work from it. Of the parsed serial log only messages tagged "Test" become reports; the raw
// text is kept for checks on other log lines and for failure output.
Boot boot(ToolboxCardScenario s, const fs::path& board_dir, double seconds = 30) {
    morvik::testing::BootSetup setup;
    setup.board_dir = board_dir;
    setup.time_limit_s = seconds;
    morvik::testing::write_nvm(board_dir, {}, {uint8_t(s)});
    Boot b;
    const auto r = morvik::testing::boot("toolbox_card_scenarios", setup);
    b.serial = r.serial;
    for (const auto& entry : morvik::testing::parse_log(r.serial)) {
        if (entry.tag == "Test") {
            b.reports.push_back(entry.message);
        }
    }
    return b;
}

class ToolboxCard : public ::testing::Test {
  protected:
    // Members initialise in the order they are declared, and work and card are built from dir, so
    // dir has to stay first.
    fs::path dir = morvik::testing::fresh_board_dir();
    fs::path work = dir / "work";
    fs::path card = dir / sim::parts::kCardImageFile;

    void SetUp() override {
        fs::create_directories(work);
        storage_test::create_card(card, "300M");
    }

    // A resource tree under work/<name>/res: deep paths, an empty file, folders only, a hard
    // link and a symlink, and with `long_names` names beyond the ustar name and prefix fields.
    fs::path make_tree(bool long_names) {
        // The two variants live in separate folders so one test can hold both. The short one still
        // exceeds the 100-byte ustar name: "res/", 60 letters, a slash and 94 characters make 159,
        // which fits only when split into a prefix of 64 and a name of 94. The long one's file
        // name alone is 114 characters, which no split can fit.
        fs::path src = work / (long_names ? "src-long" : "src-short");
        const fs::path top = src / "res";
        // A fixed seed gives the same bytes in each run. Eight different letters leave the file
        // compressible but not trivially so, and 70000 bytes are 136 full tar blocks plus 368
        // bytes, so the last block needs padding.
        std::mt19937 rng(11);
        std::string big(70000, '\0');
        for (auto& c : big) {
            c = char(rng() % 8 + 'a');
        }
        spit(top / "fonts/big.font", big);
        spit(top / "a/b/c/deep.txt", "deep");
        // Exactly one 512-byte tar block, so its data is followed by the next header with no
        // padding between.
        spit(top / "block", std::string(512, 'x'));
        spit(top / "empty", "");
        spit(top / std::string(long_names ? 120 : 60, 'n') /
                 (std::string(long_names ? 110 : 90, 'f') + ".bin"),
             "long name");
        fs::create_directories(top / "only/dirs");
        // Both names share one inode. The writer stores whichever it meets first as a file and the
        // other as a link entry, so the comparison must not assume which of the two is missing.
        fs::create_hard_link(top / "empty", top / "hard");
        // The target is relative to the link's own folder, so it resolves to res/empty wherever
        // the tree is extracted.
        fs::create_symlink("empty", top / "sym");
        return src;
    }

    // The command has to end in its -cf option, because the archive's path is appended right after
    // it. With -C the entries are named from "res" on, without the work folder's path.
    std::string tar_of(const fs::path& src, const std::string& command) {
        const fs::path archive = work / "made.tar";
        fs::remove(archive);
        sh(command + " '" + archive.string() + "' -C '" + src.string() + "' res");
        return slurp(archive);
    }

    // Adding the tree with arcname 'res' gives the same entry names as tar_of gets from -C, so one
    // comparison serves the archives of all the writers.
    std::string tarfile_of(const fs::path& src, const char* format) {
        const fs::path archive = work / "made.tar";
        sh(std::string("python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w',format="
                       "tarfile.") +
           format + "); t.add(sys.argv[2], arcname='res'); t.close()\" '" + archive.string() +
           "' '" + (src / "res").string() + "'");
        return slurp(archive);
    }

    // With -n the header holds no file name, which makes it exactly ten bytes long. The
    // damaged-archive test counts on that when it patches the byte at index 10.
    std::string gzip(const std::string& tar, int level) {
        spit(work / "g.tar", tar);
        std::string out;
        EXPECT_EQ(run("gzip -n -" + std::to_string(level) + " -c '" + (work / "g.tar").string() +
                          "' 2>/dev/null",
                      &out),
                  0);
        return out;
    }

    // Runs once per archive, so the mkdir needs -p to accept a folder that an earlier call made.
    void put(const std::string& name, const std::string& bytes, const std::string& folder) {
        spit(work / "put" / name, bytes);
        sh(storage_test::card_tool() + " mkdir -p '" + card.string() + ":" + folder + "'");
        sh(storage_test::card_tool() + " put '" + (work / "put" / name).string() + "' '" +
           card.string() + ":" + folder + "/" + name + "'");
    }

    // Every entry GNU tar extracts from `tar` is in `unpacked` as it is there, apart from the
    // links (skipped), and nothing else is.
    void compare_with_gnu_tar(const std::string& tar, const fs::path& unpacked) {
        const fs::path expected = work / "expected";
        // One test compares several archives through this folder; entries left from the previous
        // one would be expected of the next.
        fs::remove_all(expected);
        fs::create_directories(expected);
        spit(work / "cmp.tar", tar);
        sh("tar -xf '" + (work / "cmp.tar").string() + "' -C '" + expected.string() + "'");
        size_t links = 0;
        size_t files = 0;
        for (const auto& item : fs::recursive_directory_iterator(expected)) {
            const fs::path name = item.path().lexically_relative(expected);
            const fs::path mine = unpacked / name;
            // This test must come first and must not follow the link: is_directory and exists
            // would look at the target, and "sym" would pass for the ordinary file "empty".
            if (fs::is_symlink(fs::symlink_status(item.path()))) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(mine))) << name << " is a symlink";
            } else if (item.is_directory()) {
                EXPECT_TRUE(fs::is_directory(mine)) << name;
            } else if (!fs::exists(mine)) {
                // The second name of a hard link: the archive holds it as a link entry.
                EXPECT_GT(fs::hard_link_count(item.path()), 1u) << name;
                ++links;
            } else {
                ++files;
                EXPECT_EQ(slurp(mine), slurp(item.path())) << name;
            }
        }
        // Counts that show the walk saw the whole tree: one name of the hard-linked pair is
        // missing, and at least five files were compared, namely big.font, deep.txt, block, the
        // long name and the other half of the pair.
        EXPECT_EQ(links, 1u);
        EXPECT_GE(files, 5u);
        // The walk above finds what is missing or different; this one goes the other way and finds
        // entries that the toolbox made and GNU tar did not.
        for (const auto& item : fs::recursive_directory_iterator(unpacked)) {
            const fs::path name = item.path().lexically_relative(unpacked);
            EXPECT_TRUE(fs::exists(fs::symlink_status(expected / name))) << name << " is extra";
        }
    }

    int fsck_ext(std::string* out) { return storage_test::fsck_partition(card, 2, out); }
};

TEST_F(ToolboxCard, ArchivesOfEveryWriterAndCompressionUnpackAsGnuTarUnpacksThem) {
    const fs::path shorter = make_tree(false);
    const fs::path longer = make_tree(true);
    struct Archive {
        std::string name;
        std::string tar;  // the archive itself, uncompressed
        std::string file; // as it goes on the card
    };
    std::vector<Archive> archives;
    auto add = [&](const std::string& name, const std::string& tar, const std::string& file) {
        archives.push_back({name, tar, file});
    };
    const std::string gnu = tar_of(longer, "tar --format=gnu -cf");
    const std::string pax = tar_of(longer, "tar --format=pax -cf");
    // Takes the short tree, since the long names can't be stored in the plain ustar format.
    const std::string ustar = tar_of(shorter, "tar --format=ustar -cf");
    const std::string bsd = tar_of(longer, "bsdtar -cf");
    const std::string tarfile = tarfile_of(longer, "PAX_FORMAT");
    const std::string tarfile_gnu = tarfile_of(longer, "GNU_FORMAT");
    add("gnu.tar", gnu, gnu);
    add("pax.tgz", pax, gzip(pax, 9));
    add("ustar.tgz", ustar, gzip(ustar, 1));
    // This archive and the last one use different heatshrink parameters, 13/4 and 10/5, so the
    // reader can't pass with one fixed pair and has to take them from each file's header.
    add("bsdtar.hs", bsd, heatshrink_file(bsd, 13, 4));
    add("tarfile.tgz", tarfile, gzip(tarfile, 6));
    add("tarfile-gnu.hs", tarfile_gnu, heatshrink_file(tarfile_gnu, 10, 5));
    for (const auto& a : archives) {
        put(a.name, a.file, "/ext/in");
    }

    const Boot b = boot(ToolboxCardScenario::Unpack, dir);
    // An assertion that stops the test, because back() on an empty vector is undefined. The last
    // report then shows that the image got to its end rather than stopping at one of the archives.
    ASSERT_FALSE(b.reports.empty()) << b.serial;
    EXPECT_EQ(b.reports.back(), "scenario 0 done") << b.serial;
    const fs::path back = work / "back";
    sh(storage_test::card_tool() + " get -r '" + card.string() + ":/ext/out' '" + back.string() +
       "'");
    for (const auto& a : archives) {
        SCOPED_TRACE(a.name);
        // Progress ends at the file's size; a plain archive's reader stops at the end marker,
        // before the zero blocks that fill GNU tar's last 10240-byte record.
        long processed = -1, total = -1;
        for (const auto& line : b.reports) {
            // A prefix test: rfind from position 0 can match only at the start. The space after
            // the name keeps a longer name with the same beginning from matching.
            if (line.rfind("archive " + a.name + " ", 0) == 0) {
                // "archive " is 8 characters and the space after the name is one more, so the rest
                // starts at the name's length plus 9, which is 16 for "gnu.tar".
                EXPECT_EQ(line.find("opened 1 unpacked 1 progress "), a.name.size() + 9) << line;
                std::sscanf(line.c_str() + line.find("progress"), "progress %ld/%ld", &processed,
                            &total);
            }
        }
        // Progress is counted in bytes of the file on the card, compressed or not. If no report
        // matched, total is still -1 and this fails.
        EXPECT_EQ(total, long(a.file.size()));
        // The repeat over the unpacked tree succeeds and gives back all the heap it took.
        EXPECT_NE(std::find(b.reports.begin(), b.reports.end(),
                            "again " + a.name + " opened 1 unpacked 1 progress " +
                                std::to_string(processed) + "/" + std::to_string(total) +
                                " heap kept 1"),
                  b.reports.end())
            << b.serial;
        if (a.file == a.tar) {
            EXPECT_LE(processed, total);
            EXPECT_GE(processed, total - 10240);
        } else {
            // Compressed input has to be consumed to its last byte, including the eight-byte
            // trailer of a gzip file.
            EXPECT_EQ(processed, total);
        }
        char crc[32];
        // Taken over the file as it lies on the card, not over the tar inside it. The width of
        // eight keeps leading zeros, so 0x1a2b is looked for as 00001a2b.
        std::snprintf(crc, sizeof crc, "%08lx",
                      crc32(0, reinterpret_cast<const Bytef*>(a.file.data()), uInt(a.file.size())));
        EXPECT_NE(std::find(b.reports.begin(), b.reports.end(), "crc " + a.name + " " + crc),
                  b.reports.end())
            << b.serial;
        compare_with_gnu_tar(a.tar, back / a.name);
    }
    EXPECT_NE(b.serial.find("not extracting unsupported type \"res/sym\""), std::string::npos);
    std::string out;
    EXPECT_EQ(fsck_ext(&out), 0) << out;
}

TEST_F(ToolboxCard, DamagedArchivesFailWithTheirReasonAndLeaveTheCardClean) {
    const std::string tar = tar_of(make_tree(false), "tar --format=gnu -cf");
    std::string bad_sum = tar;
    // Offset 4 in "res/a/b/c/deep.txt" is the 'a' after "res/". 0x61 ^ 0x55 is 0x34, so the
    // header's byte sum drops by 45 and no longer agrees with the stored checksum.
    bad_sum[bad_sum.find("res/a/b/c/deep.txt") + 4] ^= 0x55; // in a later header's name
    std::string gz = gzip(tar, 6);
    std::string garbled = gz; // inflate decodes it, the tar reader sees the damage
    for (size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i) {
        garbled[i] = char(~garbled[i]);
    }
    std::string bad_block = gz;
    // The ten-byte header takes indexes 0 to 9, so this is the first deflate byte. Its low three
    // bits, all set, read as a final block of type 3, which deflate reserves.
    bad_block[10] = char(0xFF); // the first deflate block of a reserved type
    std::string bad_crc = gz;
    // A gzip file ends in a four-byte CRC-32 and a four-byte length, so this is the CRC's first
    // byte. The data itself is intact, and the mismatch shows only after all of it has been
    // inflated.
    bad_crc[gz.size() - 8] ^= 0x01; // the trailer's CRC-32 of the data
    const std::string truncated_gz = gz.substr(0, gz.size() / 2);
    // GNU tar fills archives to multiples of 10240 bytes, so half the size is a multiple of 512;
    // the extra 100 bytes put the cut inside a block instead of between two.
    const std::string cut = tar.substr(0, tar.size() / 2 + 100);
    // A header and two data bytes. The window exponent of 16 is above heatshrink's maximum of 15,
    // so this is the one archive expected to fail already on opening.
    const std::string bad_window = {'H', 'S', 'D', 'S', 1, 16, 4, 0, 0};
    put("sum.tar", bad_sum, "/ext/bad");
    put("garbled.tgz", garbled, "/ext/bad");
    put("block.tgz", bad_block, "/ext/bad");
    put("crc.tgz", bad_crc, "/ext/bad");
    put("short.tgz", truncated_gz, "/ext/bad");
    put("cut.tar", cut, "/ext/bad");
    put("window.hs", bad_window, "/ext/bad");

    const Boot b = boot(ToolboxCardScenario::Damaged, dir);
    ASSERT_FALSE(b.reports.empty()) << b.serial;
    EXPECT_EQ(b.reports.back(), "scenario 1 done") << b.serial;
    std::map<std::string, std::string> results;
    for (const auto& line : b.reports) {
        char name[64];
        int opened = -1, unpacked = -1;
        // The width of 63 leaves room for the terminator in name. Lines of another shape, such as
        // "scenario 1 done", don't yield three values and are passed over.
        if (std::sscanf(line.c_str(), "archive %63s opened %d unpacked %d", name, &opened,
                        &unpacked) == 3) {
            results[name] = std::to_string(opened) + std::to_string(unpacked);
        }
    }
    // "10" means opened but not unpacked, "00" not even opened. Comparing the whole map also
    // catches an archive that was never reported.
    EXPECT_EQ(results, (std::map<std::string, std::string>{{"sum.tar", "10"},
                                                           {"garbled.tgz", "10"},
                                                           {"block.tgz", "10"},
                                                           {"crc.tgz", "10"},
                                                           {"short.tgz", "10"},
                                                           {"cut.tar", "10"},
                                                           {"window.hs", "00"}}))
        << b.serial;
    EXPECT_NE(b.serial.find("Damaged archive: bad checksum"), std::string::npos) << b.serial;
    EXPECT_NE(b.serial.find("inflate returned -3 (invalid block type)"), std::string::npos)
        << b.serial;
    EXPECT_NE(b.serial.find("inflate returned -3 (incorrect data check)"), std::string::npos)
        << b.serial;
    EXPECT_NE(b.serial.find("heatshrink window 2^16, look-ahead 2^4"), std::string::npos)
        << b.serial;
    // Failed archives have to give back all their heap too, so the error paths are held to the
    // same rule as the successful ones.
    for (const auto& line : b.reports) {
        if (line.rfind("archive ", 0) == 0) {
            EXPECT_NE(line.find("heap kept 1"), std::string::npos) << line;
        }
    }
    std::string out;
    EXPECT_EQ(fsck_ext(&out), 0) << out;
}

} // namespace
