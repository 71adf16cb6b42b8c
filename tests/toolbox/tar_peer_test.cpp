// The tar reader against archives written by GNU tar, bsdtar and Python's tarfile in their
// formats: every entry our reader reports is compared with what GNU tar extracts from the same
// archive, file by file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "tar_util.h"

namespace fs = std::filesystem;

namespace {

using namespace tartest;

// Checks the tar reader in both directions: a packing program archives a generated tree, tar
// extracts the result, and the walk of the same bytes is compared with the extracted files. The
// fixture gives a test its own temporary directory, where make_tree writes the sources, pack makes
// an archive and check does the comparing. Entries are looked up on disk by name, then the paths
// on disk are looked up among the reported names, so a wrong entry and a skipped one both show.
// The last test stops at the header, because its file claims gigabytes that it does not hold.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void spit(const fs::path& p, const std::string& s) {
    // An ofstream does not create missing directories, so the parents have to exist before the
    // file is opened.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

std::string random_text(size_t n, uint32_t seed) {
    // A fixed seed yields the same bytes on each run, so a failing archive can be made again.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = char(rng());
    }
    return s;
}

// Names in the archive are relative; "./" and a trailing "/" are not part of the comparison.
std::string normal(std::string name) {
    // Loops because the prefix can repeat: "././a/" becomes "a". A bare "./" ends up empty, which
    // check skips.
    while (name.starts_with("./")) {
        name.erase(0, 2);
    }
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    return name;
}

class TarPeer : public ::testing::Test {
  protected:
    fs::path root;

    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tar-peer-XXXXXX";
        // A fatal failure here keeps the test body from running, so no test builds its tree under
        // an empty root.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    // A tree with what archives of resources hold; `long_names` adds names beyond ustar's
    // 100 + 155 bytes.
    fs::path make_tree(bool long_names) {
        // Separate directories let one test hold both trees at once.
        fs::path src = root / (long_names ? "src-long" : "src-short");
        fs::path top = src / "top";
        spit(top / "empty", "");
        spit(top / "a/b/c/d/e/f/g/h/deep.txt", "deep\n");
        // Larger than the 700-byte buffer of walk, so its data takes at least 100 reads to
        // collect.
        spit(top / "data.bin", random_text(70000, 7));
        // The three sizes sit around the 512-byte record: they need 1, 0 and 511 bytes of padding
        // before the next header.
        spit(top / "r511", random_text(511, 1));
        spit(top / "r512", random_text(512, 2));
        spit(top / "r513", random_text(513, 3));
        spit(top / "caf\xc3\xa9.txt", "utf-8 name");
        fs::create_directories(top / "dirs-only/sub/subsub");
        // The target must already exist. Whichever of the two names the packer meets second
        // becomes the link entry, so check counts one link without expecting a particular name.
        fs::create_hard_link(top / "data.bin", top / "hard-link");
        fs::create_symlink("data.bin", top / "sym-link");
        // Splits into ustar's prefix and name fields.
        spit(top / std::string(90, 'd') / (std::string(95, 'f') + ".x"), "split name");
        if (long_names) {
            // The last component alone has 114 bytes, so no cut at a slash leaves a name that fits
            // 100.
            spit(top / std::string(120, 'A') / std::string(130, 'B') /
                     (std::string(110, 'c') + ".txt"),
                 random_text(5000, 9));
            fs::create_directories(top / std::string(140, 'D'));
        }
        return src;
    }

    // Compares our walk of `archive` with GNU tar's extraction of it.
    void check(const fs::path& archive) {
        SCOPED_TRACE(archive.filename().string());
        fs::path out = root / ("x-" + archive.filename().string());
        fs::create_directories(out);
        // An empty result means exit status 0 and no output; with stderr merged in, even a warning
        // fails the check.
        ASSERT_EQ(run("tar -xf '" + archive.string() + "' -C '" + out.string() + "' 2>&1"), "");

        std::string bytes = slurp(archive);
        MemoryArchive a(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        std::vector<Entry> entries;
        ASSERT_EQ(walk(&a.tar, entries), MTAR_ENULLRECORD);
        // Staying at zero shows that the walk would also work on a source that can't go back.
        EXPECT_EQ(a.backward_seeks, 0);

        // The pointers refer into entries, which must not grow after this point.
        std::map<std::string, const Entry*> by_name;
        int files = 0, dirs = 0, hard = 0, sym = 0;
        for (const auto& e : entries) {
            std::string name = normal(e.name);
            if (name.empty()) {
                continue; // the "." entry
            }
            by_name[name] = &e;
            fs::path on_disk = out / name;
            switch (e.type) {
            case MTAR_TREG:
                ++files;
                // symlink_status does not follow links, so a symbolic link to a file would not
                // pass as a regular file.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(on_disk))) << name;
                EXPECT_EQ(e.data, slurp(on_disk)) << name;
                break;
            case MTAR_TDIR:
                ++dirs;
                EXPECT_TRUE(fs::is_directory(on_disk)) << name;
                break;
            case MTAR_TLNK:
                ++hard;
                // A hard link's target is named from the archive's root, so it is resolved against
                // out and not against the link's own directory.
                EXPECT_EQ(slurp(on_disk), slurp(out / normal(e.linkname))) << name;
                break;
            case MTAR_TSYM:
                ++sym;
                EXPECT_TRUE(fs::is_symlink(on_disk)) << name;
                break;
            default:
                ADD_FAILURE() << "unexpected type " << char(e.type) << " for " << name;
            }
        }
        // The short tree has eight regular files besides the link entry: empty, deep.txt,
        // data.bin, the three r files, the UTF-8 name and the split name. The long tree adds a
        // ninth, hence a lower bound.
        EXPECT_GE(files, 8);
        EXPECT_GE(dirs, 4);
        EXPECT_EQ(hard, 1);
        EXPECT_EQ(sym, 1);
        // Nothing GNU tar extracted is missing from our walk.
        for (const auto& item : fs::recursive_directory_iterator(out)) {
            std::string name = item.path().lexically_relative(out).string();
            EXPECT_TRUE(by_name.count(name)) << "not reported: " << name;
        }
    }

    fs::path pack(const std::string& name, const std::string& command_prefix, const fs::path& src) {
        fs::path archive = root / name;
        // command_prefix has to end with the option that takes the archive's name, such as -cf.
        // Changing to src first makes the stored names start with "top".
        std::string r =
            run(command_prefix + " '" + archive.string() + "' -C '" + src.string() + "' top 2>&1");
        // ASSERT_EQ needs a function returning void, so a failed pack is recorded here and the
        // path is still returned.
        EXPECT_EQ(r, "") << name;
        return archive;
    }
};

TEST_F(TarPeer, GnuTarFormats) {
    fs::path shorter = make_tree(false);
    fs::path longer = make_tree(true);
    // The ustar format gets the short tree because it has no place for the longer names.
    check(pack("gnu-ustar.tar", "tar --format=ustar -cf", shorter));
    check(pack("gnu-gnu.tar", "tar --format=gnu -cf", longer));
    check(pack("gnu-pax.tar", "tar --format=pax -cf", longer));
    check(pack("gnu-oldgnu.tar", "tar --format=oldgnu -cf", longer));
}

TEST_F(TarPeer, BsdtarFormats) {
    fs::path shorter = make_tree(false);
    fs::path longer = make_tree(true);
    check(pack("bsd-default.tar", "bsdtar -cf", longer));
    check(pack("bsd-ustar.tar", "bsdtar --format=ustar -cf", shorter));
    check(pack("bsd-pax.tar", "bsdtar --format=pax -cf", longer));
    check(pack("bsd-gnutar.tar", "bsdtar --format=gnutar -cf", longer));
}

TEST_F(TarPeer, PythonTarfileFormats) {
    fs::path longer = make_tree(true);
    fs::path shorter = make_tree(false);
    for (auto [format, src] : {std::pair{"GNU_FORMAT", longer}, std::pair{"PAX_FORMAT", longer},
                               std::pair{"USTAR_FORMAT", shorter}}) {
        fs::path archive = root / (std::string("py-") + format + ".tar");
        std::string script = "import tarfile,sys; t=tarfile.open(sys.argv[1],'w',format=tarfile." +
                             std::string(format) +
                             "); t.add(sys.argv[2], arcname='top'); t.close()";
        ASSERT_EQ(run("python3 -c \"" + script + "\" '" + archive.string() + "' '" +
                      (src / "top").string() + "' 2>&1"),
                  "");
        check(archive);
    }
}

// Python's tarfile writes a size beyond 8 GiB in base-256 (GNU) or as a pax record.
TEST_F(TarPeer, SizesBeyondEightGiBFromTarfile) {
    for (const char* format : {"GNU_FORMAT", "PAX_FORMAT"}) {
        SCOPED_TRACE(format);
        fs::path header = root / (std::string(format) + ".hdr");
        // tobuf yields header records without file data or an end record, so one header is read
        // instead of walking the archive.
        std::string script = "import tarfile,sys; i=tarfile.TarInfo('huge.bin'); i.size=9*2**30+3; "
                             "open(sys.argv[1],'wb').write(i.tobuf(tarfile." +
                             std::string(format) + "))";
        ASSERT_EQ(run("python3 -c \"" + script + "\" '" + header.string() + "' 2>&1"), "");
        std::string bytes = slurp(header);
        MemoryArchive a(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        mtar_header_t h;
        // For PAX_FORMAT the extended header and its records come first; a single call has to pass
        // them and return the header of huge.bin.
        ASSERT_EQ(mtar_read_header(&a.tar, &h), MTAR_ESUCCESS);
        EXPECT_STREQ(h.name, "huge.bin");
        EXPECT_EQ(h.size, (uint64_t(9) << 30) + 3);
    }
}

} // namespace
