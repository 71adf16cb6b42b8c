// Tar archives unpacked onto the storage (files in memory here): plain, gzip- and heatshrink-
// compressed archives written by GNU tar and Python's tarfile, compared file by file with GNU
// tar's extraction; names that would leave the destination, filters, converters, progress,
// retries, damaged archives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "heatshrink_util.h"
#include "tar_util.h"
#include "toolbox/tar/tar_archive.h"
#include "toolbox_fakes.h"

namespace fs = std::filesystem;

namespace {

using tartest::run;

// Reads the whole file unchanged. A file that cannot be opened yields an empty string rather than
// an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Creates missing parent folders first. The temporary stream is closed at the end of the
// statement, so the data is on disk before an external tool is started on it.
void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

// Builds the 7-byte header (magic, version, window bits, lookahead bits) and appends the
// compressed data. The same w and l go into the header and the compressor, since the reader has to
// decode with the sizes it finds in the header.
std::vector<uint8_t> heatshrink_file(const std::string& tar, uint8_t w, uint8_t l,
                                     uint8_t version = 1) {
    std::vector<uint8_t> out = {'H', 'S', 'D', 'S', version, w, l};
    std::vector<uint8_t> packed = hstest::compress({tar.begin(), tar.end()}, w, l);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

// Each test gets its own temporary folder on the host for the external tools, a storage in memory
// as the target, and a log to search. Most tests build an archive in the folder, pass its bytes to
// unpack() and then inspect the storage.
class TarArchiveTest : public ::testing::Test {
  protected:
    fs::path root;
    Storage storage;
    toolboxtest::LogCapture log;

    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tar-archive-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    // A resource tree: deep paths, empty files, folders only, links, and with `long_names`
    // names beyond what ustar's name and prefix fields hold.
    fs::path make_tree(bool long_names = true) {
        // The two trees have separate folders, so one test can build both.
        fs::path src = root / (long_names ? "src-long" : "src-short");
        fs::path top = src / "res";
        std::mt19937 rng(5);
        // The letters come from a set of 16, so the data compresses but not to almost nothing.
        // 100000 is not a multiple of 512, so the last tar block of this file needs padding.
        std::string big(100000, '\0');
        for (auto& c : big) {
            c = char(rng() % 16 + 'a');
        }
        spit(top / "fonts/big.font", big);
        spit(top / "a/b/c/deep.txt", "deep");
        spit(top / "empty", "");
        // ustar has 100 bytes for the name and 155 for the prefix and can split only at a slash.
        // The short file name is 90 + 4 = 94 bytes and fits once its folder moves to the prefix;
        // the long one is 114 and cannot fit, which forces the long name extensions.
        std::string dir(long_names ? 120 : 60, 'n');
        spit(top / dir / (std::string(long_names ? 110 : 90, 'f') + ".bin"), "long name");
        fs::create_directories(top / "only/dirs");
        // Both names refer to one file, so an archive stores the data under the name it meets
        // first and a link entry for the other.
        fs::create_hard_link(top / "empty", top / "hard");
        fs::create_symlink("empty", top / "sym");
        return src;
    }

    // An archive of `src` written by `command` ("tar --format=gnu -cf", "bsdtar -cf", ...).
    std::string archive_of(const fs::path& src, const std::string& command) {
        fs::path archive = root / "made.tar";
        // The path is reused by every call, so the previous archive is removed first.
        fs::remove(archive);
        // The error output is captured as well, so even a warning from the tool fails the check.
        EXPECT_EQ(run(command + " '" + archive.string() + "' -C '" + src.string() + "' res 2>&1"),
                  "")
            << command;
        return slurp(archive);
    }

    // Does the same with Python's writer, which lays out its headers independently of the command
    // line tools. The pax format is requested explicitly so that the result does not depend on the
    // Python version's default.
    std::string tarfile_of(const fs::path& src) {
        fs::path archive = root / "made.tar";
        std::string script = "import tarfile,sys; t=tarfile.open(sys.argv[1],'w',"
                             "format=tarfile.PAX_FORMAT); t.add(sys.argv[2], arcname='res'); "
                             "t.close()";
        EXPECT_EQ(run("python3 -c \"" + script + "\" '" + archive.string() + "' '" +
                      (src / "res").string() + "' 2>&1"),
                  "");
        return slurp(archive);
    }

    // Stores the bytes as /ext/archive, opens and unpacks them, and frees the archive whether that
    // worked or not. A failed open skips the unpacking. The rest of the storage is left alone, so
    // a test that wants a clean target must replace `storage` before the call.
    bool unpack(const std::vector<uint8_t>& file, TarOpenMode mode = TarOpenModeReadAuto,
                const char* dest = "/ext/out") {
        storage.files["/ext/archive"] = file;
        TarArchive* a = tar_archive_alloc(&storage);
        bool ok =
            tar_archive_open(a, "/ext/archive", mode) && tar_archive_unpack_to(a, dest, nullptr);
        tar_archive_free(a);
        return ok;
    }

    // Every file GNU tar extracts (apart from the links, which are skipped) is on the storage
    // with the same bytes, and nothing else is.
    void compare_with_gnu_tar(const std::string& tar) {
        fs::path out = root / "x";
        // The folder is reused for every variant; files left from the previous one would be
        // compared again.
        fs::remove_all(out);
        fs::create_directories(out);
        spit(root / "cmp.tar", tar);
        ASSERT_EQ(run("tar -xf '" + (root / "cmp.tar").string() + "' -C '" + out.string() + "'"),
                  "");
        size_t files = 0;
        size_t links = 0;
        for (const auto& item : fs::recursive_directory_iterator(out)) {
            // The path relative to the extraction folder is also the path below /ext/out, which is
            // how the two sides are matched.
            std::string name = item.path().lexically_relative(out).string();
            std::string card = "/ext/out/" + name;
            // Links have to be tested first and without following them, because is_directory() and
            // slurp() would look at the link's target.
            if (fs::is_symlink(fs::symlink_status(item.path()))) {
                EXPECT_EQ(storage.files.count(card), 0u) << name << " is a link";
            } else if (item.is_directory()) {
                EXPECT_TRUE(storage.dirs.count(card)) << name;
            } else if (storage.files.count(card) == 0) {
                // The second name of a hard link: the archive holds it as a link entry.
                EXPECT_GT(fs::hard_link_count(item.path()), 1u) << name;
                ++links;
            } else {
                ++files;
                EXPECT_EQ(slurp(item.path()),
                          std::string(storage.files[card].begin(), storage.files[card].end()))
                    << name;
            }
        }
        // make_tree creates one hard link pair, so exactly one name may be absent. Which of the
        // two it is depends on the order in which the writer walked the folder.
        EXPECT_EQ(links, 1u);
        // The loop above only finds missing or different files. Comparing the totals also catches
        // a file that the unpacker created but GNU tar did not.
        size_t on_card = 0;
        for (const auto& [path, data] : storage.files) {
            on_card += path.starts_with("/ext/out/") ? 1 : 0;
        }
        EXPECT_EQ(on_card, files);
        // The tree yields four files with data entries: the font, the deep file, the long name and
        // one of the hard linked pair. The lower bound keeps an empty extraction on both sides
        // from passing.
        EXPECT_GE(files, 4u);
    }
};

TEST_F(TarArchiveTest, PlainGzipAndHeatshrinkArchivesUnpackAsGnuTarUnpacksThem) {
    // The ustar writers get the short tree because that format cannot store the long names.
    fs::path shorter = make_tree(false);
    fs::path longer = make_tree(true);
    struct Writer {
        const char* name;
        std::string tar;
    } writers[] = {
        {"GNU tar ustar", archive_of(shorter, "tar --format=ustar -cf")},
        {"GNU tar gnu", archive_of(longer, "tar --format=gnu -cf")},
        {"GNU tar pax", archive_of(longer, "tar --format=pax -cf")},
        {"bsdtar", archive_of(longer, "bsdtar -cf")},
        {"bsdtar ustar", archive_of(shorter, "bsdtar --format=ustar -cf")},
        {"tarfile pax", tarfile_of(longer)},
    };
    for (const auto& w : writers) {
        const std::string& tar = w.tar;
        // `detected` is the log message that proves the format was recognized; null means that no
        // message is checked.
        struct Variant {
            std::string name;
            std::vector<uint8_t> file;
            const char* detected;
        } variants[] = {
            {"plain", {tar.begin(), tar.end()}, nullptr},
            {"heatshrink 10/5", heatshrink_file(tar, 10, 5), "Heatshrink detected"},
            {"heatshrink 13/4", heatshrink_file(tar, 13, 4), "Heatshrink detected"},
        };
        for (auto& v : variants) {
            SCOPED_TRACE(std::string(w.name) + " " + v.name);
            // A fresh storage for each variant, so files from the previous one can neither hide a
            // missing file nor upset the totals.
            storage = Storage();
            ASSERT_TRUE(unpack(v.file));
            compare_with_gnu_tar(tar);
            if (v.detected != nullptr) {
                EXPECT_NE(log.text.find(v.detected), std::string::npos);
            }
        }
        // Different levels make gzip produce different streams from the same tar, and each must
        // unpack to the same files.
        for (int level : {1, 6, 9}) {
            SCOPED_TRACE(std::string(w.name) + " gzip -" + std::to_string(level));
            spit(root / "g.tar", tar);
            std::string gz =
                run("gzip -" + std::to_string(level) + " -c '" + (root / "g.tar").string() + "'");
            storage = Storage();
            ASSERT_TRUE(unpack({gz.begin(), gz.end()}));
            compare_with_gnu_tar(tar);
            EXPECT_NE(log.text.find("Gzip detected"), std::string::npos);
        }
    }
    EXPECT_NE(log.text.find("Restoring '/ext/out'"), std::string::npos);
    EXPECT_NE(log.text.find("Tarball detected"), std::string::npos); // the ustar archives
    EXPECT_NE(log.text.find("not extracting unsupported type \"res/sym\""), std::string::npos);
}

// Archives whose entry names are made with Python's tarfile.
std::vector<uint8_t> tarfile_archive(const fs::path& root, const std::string& entries_py) {
    // TarInfo takes names as given, without files on disk, so names such as "../x" get into the
    // archive unchanged. The script is run from a file, which lets the entries contain quotes
    // without shell escaping. `entries_py` is pasted at the top level of the script, so its lines
    // must not be indented.
    fs::path out = root / "py.tar";
    std::string script = "import tarfile,io,sys\n"
                         "t=tarfile.open(sys.argv[1],'w',format=tarfile.GNU_FORMAT)\n"
                         "def f(n,d=b'x'):\n"
                         "  i=tarfile.TarInfo(n); i.size=len(d); t.addfile(i,io.BytesIO(d))\n"
                         "def d(n):\n"
                         "  i=tarfile.TarInfo(n); i.type=tarfile.DIRTYPE; t.addfile(i)\n" +
                         entries_py + "\nt.close()\n";
    spit(root / "make.py", script);
    EXPECT_EQ(run("python3 '" + (root / "make.py").string() + "' '" + out.string() + "' 2>&1"), "");
    std::string s = slurp(out);
    return {s.begin(), s.end()};
}

TEST_F(TarArchiveTest, NamesThatWouldLeaveTheDestinationAreSkipped) {
    // The first three names have ".." as a whole path component. "/z" only loses its leading slash
    // and "./dot/file" its leading dot, so both are extracted below the destination.
    auto file = tarfile_archive(root, "f('../x')\nf('a/../../y')\nf('ok/..')\nf('/z', b'slash')\n"
                                      "d('/')\nf('a..b/c..', b'dots')\nf('./dot/file', b'dot')");
    // Skipping an entry is not an error: the walk goes on and the unpack still succeeds.
    ASSERT_TRUE(unpack(file));
    EXPECT_EQ(storage.files.count("/ext/x"), 0u);
    EXPECT_EQ(storage.files.count("/ext/y"), 0u);
    EXPECT_EQ(storage.files.count("/ext/out/ok"), 0u);
    EXPECT_EQ(storage.files["/ext/out/z"], std::vector<uint8_t>({'s', 'l', 'a', 's', 'h'}));
    EXPECT_EQ(storage.files.count("/ext/out/a..b/c.."), 1u); // dots inside names are fine
    EXPECT_EQ(storage.files.count("/ext/out/dot/file"), 1u);
    // Checks every path on the storage, so a file that landed in a place not listed above is found
    // as well.
    for (const auto& [path, data] : storage.files) {
        EXPECT_TRUE(path == "/ext/archive" || path.starts_with("/ext/out/")) << path;
    }
    EXPECT_NE(log.text.find("\"../x\""), std::string::npos);
    EXPECT_NE(log.text.find("\"a/../../y\""), std::string::npos);
}

TEST_F(TarArchiveTest, DeepFileWithoutFolderEntriesGetsItsParents) {
    // The archive has no entries for the folders, so the unpacker must derive them from the file's
    // path.
    auto file = tarfile_archive(root, "f('one/two/three/file.txt', b'deep')");
    ASSERT_TRUE(unpack(file));
    EXPECT_EQ(storage.files.count("/ext/out/one/two/three/file.txt"), 1u);
    EXPECT_TRUE(storage.dirs.count("/ext/out/one/two/three"));
}

// Records what the filter was asked about, in order.
struct Offered {
    std::vector<std::pair<std::string, bool>> entries;
};

// Returning false skips the entry. `context` is the pointer registered with the callback, so the
// Offered object must live until the unpack is over.
bool skip_folders(const char* name, bool is_directory, void* context) {
    static_cast<Offered*>(context)->entries.emplace_back(name, is_directory);
    return !is_directory;
}

// The converter changes the name in place.
void add_extension(MavoString* name) {
    mavo_string_cat_str(name, ".new");
}

TEST_F(TarArchiveTest, FilterAndNameConverter) {
    auto file = tarfile_archive(root, "d('dir')\nf('dir/a')\nf('dir/b')");
    storage.files["/ext/archive"] = file;
    TarArchive* a = tar_archive_alloc(&storage);
    Offered offered;
    tar_archive_set_file_callback(a, skip_folders, &offered);
    ASSERT_TRUE(tar_archive_open(a, "/ext/archive", TarOpenModeRead));
    ASSERT_TRUE(tar_archive_unpack_to(a, "/ext/out", add_extension));
    tar_archive_free(a);
    // Folder names arrive with a trailing slash. Refusing "dir/" does not refuse what is inside
    // it: both files are still offered.
    EXPECT_EQ(offered.entries, (std::vector<std::pair<std::string, bool>>{
                                   {"dir/", true}, {"dir/a", false}, {"dir/b", false}}));
    // The converter applied to the file name only: the folder is still "dir", created as the
    // parent of the files although its own entry was skipped.
    EXPECT_EQ(storage.files.count("/ext/out/dir/a.new"), 1u);
    EXPECT_EQ(storage.files.count("/ext/out/dir/b.new"), 1u);
    EXPECT_NE(log.text.find("filter: skipping entry \"dir/\""), std::string::npos);
}

TEST_F(TarArchiveTest, OldStyleTarAndAnyHeatshrinkVersionOpen) {
    fs::path src = make_tree(false);
    // The v7 format has no magic in its header, so detection finds nothing to go by and falls back
    // to tar. The members are named relative to res, so the extracted paths have no "res/" in
    // them.
    std::string v7 = run("tar --format=v7 -cf - -C '" + (src / "res").string() + "' a empty");
    ASSERT_TRUE(unpack({v7.begin(), v7.end()}));
    EXPECT_NE(log.text.find("File format cannot be recognized, assuming TAR"), std::string::npos);
    EXPECT_EQ(storage.files.count("/ext/out/a/b/c/deep.txt"), 1u);

    std::string tar = archive_of(src, "tar --format=gnu -cf");
    storage = Storage();
    // 0x7E is an arbitrary version byte; only the magic and the two sizes have to be valid for the
    // archive to open.
    ASSERT_TRUE(unpack(heatshrink_file(tar, 8, 4, 0x7E)));
    EXPECT_EQ(storage.files.count("/ext/out/res/fonts/big.font"), 1u);
}

TEST_F(TarArchiveTest, ProgressFollowsTheCompressedFile) {
    std::string tar = archive_of(make_tree(), "tar --format=gnu -cf");
    std::vector<uint8_t> hs = heatshrink_file(tar, 12, 5);
    storage.files["/ext/archive"] = hs;
    TarArchive* a = tar_archive_alloc(&storage);
    ASSERT_TRUE(tar_archive_open(a, "/ext/archive", TarOpenModeReadHeatshrink));
    int32_t processed = -1, total = -1;
    ASSERT_TRUE(tar_archive_get_read_progress(a, &processed, &total));
    // The total is the size of the compressed file on the storage, not that of the tar inside it.
    EXPECT_EQ(total, int32_t(hs.size()));
    // Opening may already have read some compressed data beyond the 7-byte header, so only an
    // upper bound is checked.
    EXPECT_LE(processed, 7 + 16384);
    // The filter sees the progress as the walk goes on.
    struct Ctx {
        TarArchive* a;
        std::vector<int32_t> positions;
    } ctx{a, {}};
    tar_archive_set_file_callback(
        a,
        [](const char*, bool, void* c) {
            auto* x = static_cast<Ctx*>(c);
            int32_t p = 0;
            // The total may be null when only the position is wanted.
            tar_archive_get_read_progress(x->a, &p, nullptr);
            x->positions.push_back(p);
            return true;
        },
        &ctx);
    ASSERT_TRUE(tar_archive_unpack_to(a, "/ext/out", nullptr));
    ASSERT_TRUE(tar_archive_get_read_progress(a, &processed, &total));
    // At the end the whole compressed file must have been consumed, so a progress bar can reach
    // its full length.
    EXPECT_EQ(processed, total);
    // Neighbouring entries may report the same position, because one read can cover several small
    // entries; the position must only never go back. The next check makes sure that it moves at
    // all.
    EXPECT_TRUE(std::is_sorted(ctx.positions.begin(), ctx.positions.end()));
    EXPECT_LT(ctx.positions.front(), ctx.positions.back());
    tar_archive_free(a);

    TarArchive* w = tar_archive_alloc(&storage);
    ASSERT_TRUE(tar_archive_open(w, "/ext/new.tar", TarOpenModeWrite));
    // An archive opened for writing has no read progress to report.
    EXPECT_FALSE(tar_archive_get_read_progress(w, &processed, &total));
    tar_archive_free(w);
}

TEST_F(TarArchiveTest, ParentAndOpenFailuresAreRetried) {
    auto file = tarfile_archive(root, "f('d/file', b'data')");
    storage.failing_mkpaths = 2;
    storage.files["/ext/archive"] = file;
    TarArchive* a = tar_archive_alloc(&storage);
    ASSERT_TRUE(tar_archive_open(a, "/ext/archive", TarOpenModeRead));
    // Set only after the archive is open, so the two failures hit the extracted file and not the
    // archive itself.
    storage.failing_opens = 2;
    ASSERT_TRUE(tar_archive_unpack_to(a, "/ext/out", nullptr));
    tar_archive_free(a);
    EXPECT_EQ(storage.files["/ext/out/d/file"], std::vector<uint8_t>({'d', 'a', 't', 'a'}));
    // The folder and the file draw on one retry budget: two failed folder attempts log 9 and 8,
    // then two failed opens continue with 7 and 6.
    EXPECT_NE(log.text.find("Failed to create parent path '/ext/out/d', retries: 9"),
              std::string::npos);
    EXPECT_NE(log.text.find("Failed to create parent path '/ext/out/d', retries: 8"),
              std::string::npos);
    EXPECT_NE(log.text.find("Failed to open '/ext/out/d/file', retries: 7"), std::string::npos);
    EXPECT_NE(log.text.find("Failed to open '/ext/out/d/file', retries: 6"), std::string::npos);
    EXPECT_EQ(toolboxtest::fakes.delayed_ms % 25, 0u);
    // Four failed attempts came before, so some waiting must have been requested between them.
    EXPECT_GE(toolboxtest::fakes.delayed_ms, 50u);

    storage = Storage();
    // Ten failures use up the whole budget, so the last message shows 0 and the unpack fails.
    storage.failing_mkpaths = 10;
    EXPECT_FALSE(unpack(file));
    EXPECT_NE(log.text.find("retries: 0"), std::string::npos);
}

TEST_F(TarArchiveTest, DamagedArchivesFailAndKeepWhatWasExtracted) {
    // Each header takes 512 bytes and the single byte of "first" is padded to 512, so the second
    // header starts at 1024 and its data at 1536. The cut below keeps 100 of that entry's 3000
    // bytes.
    auto file = tarfile_archive(root, "f('first', b'1')\nf('second', b'2' * 3000)");
    // A cut in the second entry's data.
    std::vector<uint8_t> cut(file.begin(), file.begin() + 512 * 3 + 100);
    EXPECT_FALSE(unpack(cut, TarOpenModeRead));
    EXPECT_EQ(storage.files.count("/ext/out/first"), 1u);
    // A broken checksum in the second header.
    std::vector<uint8_t> bad = file;
    // Offset 10 is inside the name field of the second header. Changing it alters the byte sum
    // while the stored checksum stays the same.
    bad[1024 + 10] ^= 0x55;
    storage = Storage();
    EXPECT_FALSE(unpack(bad, TarOpenModeRead));
    EXPECT_NE(log.text.find("Damaged archive: bad checksum"), std::string::npos);
    // A gzip archive whose data fails the trailer's CRC-32: every header reads well, so only
    // inflate's check at the end of the stream sees it.
    spit(root / "c.tar", std::string(file.begin(), file.end()));
    // -n leaves the file name and time out of the gzip header, so the bytes do not vary between
    // runs.
    std::string gz = run("gzip -n -6 -c '" + (root / "c.tar").string() + "'");
    storage = Storage();
    // The intact archive is unpacked first, which shows that the failure below comes from the
    // changed byte alone.
    ASSERT_TRUE(unpack({gz.begin(), gz.end()}));
    // A gzip stream ends with four bytes of CRC-32 and four of length, so the eighth byte from the
    // end is the first of the CRC.
    gz[gz.size() - 8] ^= 0x01;
    storage = Storage();
    EXPECT_FALSE(unpack({gz.begin(), gz.end()}));
    EXPECT_NE(log.text.find("inflate returned -3 (incorrect data check)"), std::string::npos);
    EXPECT_NE(log.text.find("Damaged archive: compressed data check failed"), std::string::npos);
    // A full card: the short write fails the file instead of losing bytes silently.
    storage = Storage();
    // The entries hold 1 + 3000 bytes, so the budget runs out within the second file.
    storage.write_budget = 2000;
    EXPECT_FALSE(unpack(file, TarOpenModeRead));
    // Heatshrink sizes the format does not allow, a wrong magic, a missing file.
    storage = Storage();
    // The window of 16 bits is one above heatshrink's maximum of 15.
    std::vector<uint8_t> hs = {'H', 'S', 'D', 'S', 1, 16, 4, 0, 0};
    EXPECT_FALSE(unpack(hs));
    // The mode is given explicitly because automatic detection would treat an unknown magic as
    // plain tar.
    EXPECT_FALSE(unpack({'X', 'S', 'D', 'S', 1, 8, 4}, TarOpenModeReadHeatshrink));
    TarArchive* a = tar_archive_alloc(&storage);
    EXPECT_FALSE(tar_archive_open(a, "/ext/missing", TarOpenModeReadAuto));
    EXPECT_NE(log.text.find("Cannot open file: /ext/missing"), std::string::npos);
    // /ext/archive exists from the calls above, so it is the unknown mode that makes this open
    // fail.
    EXPECT_FALSE(tar_archive_open(a, "/ext/archive", TarOpenMode('q')));
    tar_archive_free(a);
}

} // namespace
