// The library against real programs made by others: mkfs.fat, fsck.fat, mtools, mkfs.exfat,
// fsck.exfat, dump.exfat and the exFAT FUSE driver.
#include <gtest/gtest.h>

#include <filesystem>

#include "fat_model.h"
#include "fat_walk.h"

using namespace fattest;
namespace fsys = std::filesystem;

namespace {

void require_program(const char* prog) {
    if (!have_program(prog)) {
        GTEST_FAIL()
            << prog
            << " is missing: install dosfstools, mtools, exfatprogs and exfat-fuse (scripts/setup)";
    }
}
#define require(prog) ASSERT_NO_FATAL_FAILURE(require_program(prog))

// A scratch folder removed at the end.
struct Scratch {
    std::string dir = temp_dir();
    ~Scratch() {
        std::error_code ec;
        fsys::remove_all(dir, ec);
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
};

std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The number after "NAME...:" in a dump.exfat report; -1 when missing.
long long report_field(const std::string& text, const std::string& name) {
    size_t at = text.find(name);
    if (at == std::string::npos) {
        return -1;
    }
    at = text.find(':', at);
    if (at == std::string::npos) {
        return -1;
    }
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    size_t used = 0;
    try {
        return std::stoll(text.substr(at), &used, 0);
    } catch (...) {
        return -1;
    }
}

std::string with_image(std::string cmd, const std::string& img) {
    size_t at = cmd.find("IMG");
    return cmd.replace(at, 3, img);
}

// mtools on an image file without a configuration.
std::string mtools(const std::string& cmd) {
    return "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + cmd;
}

int fsck(bool exfat, const std::string& img, std::string* out) {
    return run(exfat ? "fsck.exfat -n " + q(img) : "fsck.fat -n -V " + q(img), out);
}

// An exFAT image attached to a loop device and mounted with the FUSE driver.
class FuseMount {
  public:
    explicit FuseMount(const std::string& image) {
        if (::geteuid() != 0) {
            why_ = "not running as root";
            return;
        }
        if (!have_program("losetup") || !have_program("mount.exfat-fuse")) {
            why_ = "losetup or mount.exfat-fuse not installed";
            return;
        }
        if (!fsys::exists("/dev/fuse")) {
            why_ = "no /dev/fuse";
            return;
        }
        std::string out;
        if (run("losetup -f --show " + q(image), &out) != 0) {
            why_ = "no loop device: " + out;
            return;
        }
        loop_ = out.substr(0, out.find('\n'));
        mnt_ = temp_dir();
        if (run("timeout 30 mount.exfat-fuse " + q(loop_) + " " + q(mnt_), &out) != 0) {
            why_ = "mount.exfat-fuse failed: " + out;
            run("losetup -d " + q(loop_));
            loop_.clear();
            return;
        }
        ok_ = true;
    }
    ~FuseMount() { unmount(); }
    void unmount() {
        if (ok_) {
            run("sync; umount " + q(mnt_) + " || fusermount -u " + q(mnt_));
            ok_ = false;
        }
        if (!loop_.empty()) {
            run("losetup -d " + q(loop_));
            loop_.clear();
        }
        if (!mnt_.empty()) {
            std::error_code ec;
            fsys::remove(mnt_, ec);
            mnt_.clear();
        }
    }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& dir() const { return mnt_; }

  private:
    bool ok_ = false;
    std::string why_;
    std::string loop_;
    std::string mnt_;
};

// Library on a memory copy of an image file, as one volume (drive "0:", whole drive).
class OnImage {
  public:
    explicit OnImage(std::vector<uint8_t> bytes) : image_(std::move(bytes)) {
        fathost::set_fixed_time((46u << 25) | (6u << 21) | (1u << 16) | (12u << 11));
        fathost::attach_memory(0, &image_);
        bind_volume(0, 0);
        f_mount(&fs_, "0:", 0);
    }
    ~OnImage() {
        f_mount(nullptr, "0:", 0);
        fathost::detach(0);
        reset_binding();
        fathost::set_fixed_time(0);
    }
    FRESULT mount() { return f_mount(&fs_, "0:", 1); }
    std::vector<uint8_t>& bytes() { return image_; }
    FATFS& fs() { return fs_; }

  private:
    std::vector<uint8_t> image_;
    FATFS fs_{};
};

std::vector<uint8_t> format_ours(BYTE fmt, uint64_t bytes) {
    std::vector<uint8_t> img(bytes, 0);
    fathost::attach_memory(0, &img);
    bind_volume(0, 0);
    MKFS_PARM opt{BYTE(fmt | FM_SFD), 0, 0, 0, 0};
    BYTE work[512];
    FRESULT r = f_mkfs("0:", &opt, work, sizeof work);
    fathost::detach(0);
    reset_binding();
    EXPECT_EQ(r, FR_OK);
    return img;
}

Node* add(Node& dir, const std::string& name, bool is_dir, std::vector<uint8_t> data = {}) {
    auto n = std::make_unique<Node>();
    n->name = name;
    n->dir = is_dir;
    n->data = std::move(data);
    Node* p = n.get();
    dir.kids[fold(name)] = std::move(n);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Volumes made by mkfs.fat and mkfs.exfat, filled by mtools or FUSE, used by the library.

struct Foreign {
    const char* name;
    const char* mkfs; // with IMG for the image path
    uint64_t bytes;
    BYTE type;
    const char* label;
};

const Foreign kForeign[] = {
    {"fat12", "mkfs.fat -F 12 -n PEER12 IMG", 4u << 20, FS_FAT12, "PEER12"},
    {"fat16", "mkfs.fat -F 16 -n PEER16 IMG", 32u << 20, FS_FAT16, "PEER16"},
    {"fat32", "mkfs.fat -F 32 -s 1 -n PEER32 IMG", 64u << 20, FS_FAT32, "PEER32"},
    {"exfat", "mkfs.exfat -L PeerX IMG", 64u << 20, FS_EXFAT, "PeerX"},
};

void PrintTo(const Foreign& k, std::ostream* os) {
    *os << k.name;
}

class ForeignFormatted : public ::testing::TestWithParam<Foreign> {};

TEST_P(ForeignFormatted, MountReadWriteAndPeersAgree) {
    const Foreign& p = GetParam();
    bool exfat = p.type == FS_EXFAT;
    require(exfat ? "mkfs.exfat" : "mkfs.fat");
    require(exfat ? "fsck.exfat" : "fsck.fat");
    if (!exfat) {
        require("mcopy");
    }
    Scratch s;
    std::string img = s.at("peer.img");
    ASSERT_EQ(run("truncate -s " + std::to_string(p.bytes) + " " + q(img)), 0);
    std::string out;
    ASSERT_EQ(run(with_image(p.mkfs, q(img)), &out), 0) << out;

    // Their files.
    std::mt19937 rng(7);
    Node theirs;
    theirs.dir = true;
    add(theirs, "short.txt", false, random_bytes(rng, 100));
    add(theirs, "A Long File Name.data", false, random_bytes(rng, 70000));
    add(theirs, "ünïcödé名前.bin", false, random_bytes(rng, 3000));
    Node* folder = add(theirs, "Folder", true);
    Node* sub = add(*folder, "Sub", true);
    add(*sub, "deep file.txt", false, random_bytes(rng, 1234));
    bool populated = true;
    auto stage = [&](const std::string& root) {
        fsys::create_directories(root + "/Folder/Sub");
        for (auto& [k, c] : theirs.kids) {
            if (!c->dir) {
                write_file(root + "/" + c->name, c->data);
            }
        }
        write_file(root + "/Folder/Sub/deep file.txt", sub->kids.begin()->second->data);
    };
    if (exfat) {
        FuseMount m(img);
        if (m.ok()) {
            stage(m.dir());
        } else {
            populated = false;
            std::printf("exFAT FUSE mount unavailable (%s): the image stays empty\n",
                        m.why().c_str());
        }
    } else {
        std::string local = s.at("stage");
        stage(local);
        ASSERT_EQ(run(mtools("mcopy -s -i " + q(img) + " " + q(local) + "/* ::/"), &out), 0) << out;
    }
    if (!populated) {
        theirs.kids.clear();
    }

    OnImage on(read_file(img));
    ASSERT_EQ(on.mount(), FR_OK);
    EXPECT_EQ(on.fs().fs_type, p.type);
    TCHAR label[40];
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, p.label);
    // Byte for byte what they wrote.
    for (auto& [k, c] : theirs.kids) {
        if (!c->dir) {
            std::vector<uint8_t> back;
            ASSERT_EQ(get("0:/" + c->name, &back), FR_OK) << c->name;
            EXPECT_TRUE(back == c->data) << c->name;
        }
    }
    if (populated) {
        std::vector<uint8_t> back;
        ASSERT_EQ(get("0:/folder/SUB/Deep File.TXT", &back), FR_OK);
        EXPECT_TRUE(back == sub->kids.begin()->second->data);
    }
    // Our changes: new tree, rewrite one of theirs, remove one, rename one.
    Node& want = theirs;
    ASSERT_EQ(f_mkdir("0:/ours"), FR_OK);
    Node* ours = add(want, "ours", true);
    ASSERT_EQ(f_mkdir("0:/ours/nested folder"), FR_OK);
    Node* nested = add(*ours, "nested folder", true);
    for (int i = 0; i < 30; ++i) {
        std::string nm = "our file " + std::to_string(i) + (i % 2 ? ".bin" : "");
        auto d = random_bytes(rng, size_t(i) * 997);
        ASSERT_EQ(put("0:/ours/nested folder/" + nm, d), FR_OK);
        add(*nested, nm, false, d);
    }
    auto big = random_bytes(rng, 3 << 20);
    ASSERT_EQ(put("0:/ours/big.bin", big), FR_OK);
    add(*ours, "big.bin", false, big);
    if (populated) {
        auto d = random_bytes(rng, 5000);
        ASSERT_EQ(put("0:/short.txt", d), FR_OK);
        want.kids[fold("short.txt")]->data = d;
        ASSERT_EQ(f_unlink("0:/A Long File Name.data"), FR_OK);
        want.kids.erase(fold("A Long File Name.data"));
        ASSERT_EQ(f_rename("0:/Folder/Sub/deep file.txt", "0:/ours/moved from their folder.txt"),
                  FR_OK);
        auto moved = std::move(sub->kids.begin()->second);
        sub->kids.clear();
        moved->name = "moved from their folder.txt";
        ours->kids[fold(moved->name)] = std::move(moved);
    }
    ASSERT_EQ(f_setlabel("0:Relabel"), FR_OK);
    ASSERT_NO_FATAL_FAILURE(write_file(img, on.bytes()));

    // The checker finds nothing wrong.
    int rc = fsck(exfat, img, &out);
    EXPECT_EQ(rc, 0) << out;
    // Their reader sees our tree.
    if (exfat) {
        FuseMount m(img);
        if (!m.ok()) {
            GTEST_SKIP() << "exFAT FUSE mount unavailable: " << m.why();
        }
        check_host_tree(m.dir(), want);
    } else {
        std::string x = s.at("extract");
        fsys::create_directories(x);
        ASSERT_EQ(run(mtools("mcopy -s -n -i " + q(img) + " ::/* " + q(x) + "/"), &out), 0) << out;
        check_host_tree(x, want);
        std::string typed;
        ASSERT_EQ(
            run(mtools("mtype -i " + q(img) + " '::/ours/nested folder/our file 3.bin'"), &typed),
            0);
        EXPECT_TRUE(std::vector<uint8_t>(typed.begin(), typed.end()) ==
                    nested->kids[fold("our file 3.bin")]->data);
        ASSERT_EQ(run(mtools("mlabel -s -i " + q(img) + " ::"), &out), 0);
        EXPECT_NE(out.find("RELABEL"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, ForeignFormatted, ::testing::ValuesIn(kForeign),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Volumes we format and fill by a long random sequence of operations.

struct Ours {
    const char* name;
    BYTE fmt;
    uint64_t bytes;
    int ops;
};

const Ours kOurs[] = {
    {"fat12", FM_FAT, 4u << 20, 3000},
    {"fat16", FM_FAT, 32u << 20, 4000},
    {"fat32", FM_FAT32, 64u << 20, 4000},
    {"exfat", FM_EXFAT, 64u << 20, 4000},
};

void PrintTo(const Ours& k, std::ostream* os) {
    *os << k.name;
}

class OurFormatted : public ::testing::TestWithParam<Ours> {};

TEST_P(OurFormatted, RandomOperationsPassFsckAndMatchModel) {
    const Ours& p = GetParam();
    bool exfat = p.fmt == FM_EXFAT;
    require(exfat ? "fsck.exfat" : "fsck.fat");
    Scratch s;
    std::string img = s.at("ours.img");
    OnImage on(format_ours(p.fmt, p.bytes));
    ASSERT_EQ(on.mount(), FR_OK);
    // Fixed seed and count; FAT_MODEL_SEED and FAT_MODEL_OPS change them for longer runs on demand.
    uint32_t seed = std::getenv("FAT_MODEL_SEED")
                        ? uint32_t(std::strtoul(std::getenv("FAT_MODEL_SEED"), nullptr, 0))
                        : 20261223u;
    int ops = std::getenv("FAT_MODEL_OPS") ? std::atoi(std::getenv("FAT_MODEL_OPS")) : p.ops;
    ModelRun m("0:", seed, p.bytes / 3, !exfat && p.fmt != FM_FAT32);
    for (int i = 0; i < ops; ++i) {
        ASSERT_NO_FATAL_FAILURE(m.step()) << "operation " << i;
        if (i % 400 == 399) {
            ASSERT_NO_FATAL_FAILURE(m.check_tree());
        }
    }
    ASSERT_NO_FATAL_FAILURE(m.check_tree());
    // A fresh mount sees the same.
    f_mount(nullptr, "0:", 0);
    ASSERT_EQ(on.mount(), FR_OK);
    ASSERT_NO_FATAL_FAILURE(m.check_tree());
    DWORD nfree;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
    write_file(img, on.bytes());
    std::string out;
    EXPECT_EQ(fsck(exfat, img, &out), 0) << out;
    if (exfat) {
        if (have_program("dump.exfat") && run("dump.exfat " + q(img), &out) == 0) {
            EXPECT_EQ(report_field(out, "Free Clusters"), (long long)nfree) << out;
        }
        FuseMount fm(img);
        if (!fm.ok()) {
            GTEST_SKIP() << "exFAT FUSE mount unavailable: " << fm.why();
        }
        check_host_tree(fm.dir(), m.root());
    } else {
        require("mcopy");
        std::string x = s.at("extract");
        fsys::create_directories(x);
        if (!m.root().kids.empty()) {
            ASSERT_EQ(run(mtools("mcopy -s -n -i " + q(img) + " ::/* " + q(x) + "/"), &out), 0)
                << out;
        }
        check_host_tree(x, m.root(), as_mtools_shows);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, OurFormatted, ::testing::ValuesIn(kOurs),
                         [](const auto& i) { return std::string(i.param.name); });

// f_mkfs at sizes around the type and cluster-size boundaries, each type asked for: what it
// makes passes the checker, and mounts as the type the cluster count says.
TEST(PeerFormat, OurMkfsAtManySizesPassesFsck) {
    require("fsck.fat");
    require("fsck.exfat");
    Scratch s;
    std::string img = s.at("size.img");
    const uint64_t sizes[] = {
        160u << 10, 1u << 20,   2200u << 10, 8u << 20,   16900u << 10,
        34u << 20,  127u << 20, 128u << 20,  256u << 20, (256u << 20) + 51200};
    const BYTE fmts[] = {FM_ANY, FM_FAT, FM_FAT32, FM_EXFAT};
    int made = 0;
    for (uint64_t sz : sizes) {
        for (BYTE fmt : fmts) {
            std::vector<uint8_t> bytes(sz, 0);
            fathost::attach_memory(0, &bytes);
            bind_volume(0, 0);
            MKFS_PARM opt{BYTE(fmt | FM_SFD), 0, 0, 0, 0};
            BYTE work[512];
            FRESULT r = f_mkfs("0:", &opt, work, sizeof work);
            fathost::detach(0);
            reset_binding();
            if (r == FR_MKFS_ABORTED) {
                continue; // no such volume of this type and size
            }
            ASSERT_EQ(r, FR_OK) << sz << " " << int(fmt);
            OnImage on(std::move(bytes));
            ASSERT_EQ(on.mount(), FR_OK) << sz << " " << int(fmt);
            FATFS& fs = on.fs();
            DWORD n = fs.n_fatent - 2;
            if (fs.fs_type != FS_EXFAT) {
                EXPECT_EQ(fs.fs_type, n <= 4084    ? FS_FAT12
                                      : n <= 65524 ? FS_FAT16
                                                   : FS_FAT32)
                    << sz;
            }
            if (fmt == FM_FAT32) {
                EXPECT_EQ(fs.fs_type, FS_FAT32);
            }
            if (fmt == FM_EXFAT) {
                EXPECT_EQ(fs.fs_type, FS_EXFAT);
            }
            ASSERT_EQ(put("0:/a long name.txt", std::vector<uint8_t>(5000, 7)), FR_OK);
            ASSERT_EQ(f_mkdir("0:/folder"), FR_OK);
            ASSERT_TRUE(write_sparse(img, on.bytes()));
            std::string out;
            EXPECT_EQ(fsck(fs.fs_type == FS_EXFAT, img, &out), 0) << sz << " " << int(fmt) << "\n"
                                                                  << out;
            ++made;
        }
    }
    EXPECT_GE(made, 30);
}

TEST(PeerFat, ThousandsOfAliasesPassFsck) {
    require("fsck.fat");
    require("mcopy");
    Scratch s;
    std::string img = s.at("many.img");
    OnImage on(format_ours(FM_FAT32, 40u << 20));
    ASSERT_EQ(on.mount(), FR_OK);
    ASSERT_EQ(f_mkdir("0:/many"), FR_OK);
    Node want;
    want.dir = true;
    Node* many = add(want, "many", true);
    for (int i = 0; i < 1100; ++i) {
        std::string nm = "same prefix " + std::to_string(i) + ".txt";
        ASSERT_EQ(put("0:/many/" + nm, {uint8_t(i)}), FR_OK);
        add(*many, nm, false, {uint8_t(i)});
    }
    write_file(img, on.bytes());
    std::string out;
    EXPECT_EQ(fsck(false, img, &out), 0) << out;
    std::string x = s.at("extract");
    fsys::create_directories(x);
    ASSERT_EQ(run(mtools("mcopy -s -n -i " + q(img) + " ::/* " + q(x) + "/"), &out), 0) << out;
    check_host_tree(x, want);
}

// ---------------------------------------------------------------------------------------------
// exFAT details against dump.exfat and the FUSE driver.

TEST(PeerExfat, DumpExfatAgreesWithOurLayout) {
    require("dump.exfat");
    Scratch s;
    std::string img = s.at("x.img");
    OnImage on(format_ours(FM_EXFAT, 96u << 20));
    ASSERT_EQ(on.mount(), FR_OK);
    std::mt19937 rng(3);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(put("0:/file " + std::to_string(i), random_bytes(rng, size_t(i) * 40000)), FR_OK);
    }
    DWORD nfree;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
    write_file(img, on.bytes());
    std::string out;
    ASSERT_EQ(run("dump.exfat " + q(img), &out), 0) << out;
    auto field = [&](const char* name) -> uint64_t {
        long long v = report_field(out, name);
        if (v < 0) {
            ADD_FAILURE() << name << " missing in\n" << out;
            return 0;
        }
        return uint64_t(v);
    };
    EXPECT_EQ(field("Volume Length"), (96u << 20) / 512);
    EXPECT_EQ(field("FAT Offset"), fs->fatbase - fs->volbase);
    EXPECT_EQ(field("FAT Length"), fs->fsize);
    EXPECT_EQ(field("Cluster Heap Offset"), fs->database - fs->volbase);
    EXPECT_EQ(field("Cluster Count"), fs->n_fatent - 2);
    EXPECT_EQ(field("Root Cluster"), fs->dirbase);
    EXPECT_EQ(uint64_t(1) << field("Sector per Cluster bits"), fs->csize);
    EXPECT_EQ(field("Bitmap start cluster"), 2u);
    EXPECT_EQ(field("Bitmap size"), (fs->n_fatent - 2 + 7) / 8);
    EXPECT_EQ(field("Free Clusters"), nfree);
}

TEST(PeerExfat, FuseFragmentedFilesReadAndExtended) {
    require("fsck.exfat");
    Scratch s;
    std::string img = s.at("frag.img");
    write_file(img, format_ours(FM_EXFAT, 48u << 20));
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> data(4);
    {
        FuseMount m(img);
        if (!m.ok()) {
            GTEST_SKIP() << "exFAT FUSE mount unavailable: " << m.why();
        }
        // Interleaved appends make the files fragmented (FAT chains).
        std::vector<FILE*> fs;
        for (int i = 0; i < 4; ++i) {
            fs.push_back(std::fopen((m.dir() + "/frag" + std::to_string(i)).c_str(), "wb"));
            ASSERT_NE(fs.back(), nullptr);
        }
        for (int round = 0; round < 40; ++round) {
            for (int i = 0; i < 4; ++i) {
                auto piece = random_bytes(rng, 4096 * (1 + rng() % 12));
                std::fwrite(piece.data(), 1, piece.size(), fs[size_t(i)]);
                std::fflush(fs[size_t(i)]);
                data[size_t(i)].insert(data[size_t(i)].end(), piece.begin(), piece.end());
            }
        }
        for (FILE* f : fs) {
            std::fclose(f);
        }
        fsys::create_directories(m.dir() + "/sub/deeper");
        write_file(m.dir() + "/sub/deeper/x.txt", {1, 2, 3});
    }
    OnImage on(read_file(img));
    ASSERT_EQ(on.mount(), FR_OK);
    Node want;
    want.dir = true;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> back;
        std::string nm = "frag" + std::to_string(i);
        ASSERT_EQ(get("0:/" + nm, &back), FR_OK);
        ASSERT_TRUE(back == data[size_t(i)]) << nm;
        // Extend and cut their files.
        FIL f;
        ASSERT_EQ(f_open(&f, ("0:/" + nm).c_str(), FA_READ | FA_WRITE), FR_OK);
        if (i % 2) {
            ASSERT_EQ(f_lseek(&f, f_size(&f)), FR_OK);
            auto more = random_bytes(rng, 200000);
            UINT bw;
            ASSERT_EQ(f_write(&f, more.data(), UINT(more.size()), &bw), FR_OK);
            data[size_t(i)].insert(data[size_t(i)].end(), more.begin(), more.end());
        } else {
            ASSERT_EQ(f_lseek(&f, 12345), FR_OK);
            ASSERT_EQ(f_truncate(&f), FR_OK);
            data[size_t(i)].resize(12345);
        }
        ASSERT_EQ(f_close(&f), FR_OK);
        add(want, nm, false, data[size_t(i)]);
    }
    Node* sub = add(want, "sub", true);
    Node* deeper = add(*sub, "deeper", true);
    add(*deeper, "x.txt", false, {1, 2, 3});
    ASSERT_NO_FATAL_FAILURE(write_file(img, on.bytes()));
    std::string out;
    EXPECT_EQ(fsck(true, img, &out), 0) << out;
    FuseMount m(img);
    if (!m.ok()) {
        GTEST_SKIP() << "exFAT FUSE mount unavailable: " << m.why();
    }
    check_host_tree(m.dir(), want);
}

// ---------------------------------------------------------------------------------------------
// Letter case and odd names on mkfs.exfat volumes, both ways: names whose upper case differs
// between the Unicode database and the recommended up-case table, and names ending in dots or
// spaces.

const char* const kCaseNames[] = {
    "\u00B5 micro",                          // µ
    "\u0131 dotless i",                      // ı
    "\u017F long s",                         // ſ
    "\u01C5\u01C8\u01CB\u01F2 titlecase",    // ǅ ǈ ǋ ǲ
    "\u10D0\u10D1\u10D2 georgian",           // ა ბ გ
    "\uAB70\uAB71\u13F8 cherokee",           // ꭰ ꭱ ᏸ
    "\u1C80\u1C81\u1C88 cyrillic",           // ᲀ ᲁ ᲈ
    "\u03D0\u03D1\u03F5 greek",              // ϐ ϑ ϵ
    "\u2C65\uA7B5\u0280 latin extended",     // ⱥ ꞵ ʀ
    "\u00E9t\u00E9 \u03C2\u03A3 plain case", // été ςΣ
};
const char* const kOddNames[] = {"b.", "x..", "trail2 ", "both. "};

// The up-case table of the exFAT volume at the start of img, as stored.
std::vector<uint8_t> upcase_table_of(const std::vector<uint8_t>& img) {
    auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = v << 8 | img[at + size_t(i)];
        }
        return v;
    };
    size_t ss = size_t(1) << img[108];
    size_t cs = ss << img[109];
    size_t heap = le(88, 4) * ss;
    size_t root = heap + (le(96, 4) - 2) * cs;
    for (size_t e = root; e < root + cs; e += 32) {
        if (img[e] == 0x82) {
            size_t at = heap + (le(e + 20, 4) - 2) * cs;
            return {img.begin() + long(at), img.begin() + long(at + le(e + 24, 8))};
        }
    }
    return {};
}

TEST(PeerExfat, FormatWritesTheTableMkfsExfatWrites) {
    require("mkfs.exfat");
    Scratch s;
    std::string img = s.at("peer.img");
    ASSERT_TRUE(write_sparse(img, std::vector<uint8_t>(32u << 20, 0)));
    ASSERT_EQ(run("mkfs.exfat " + q(img)), 0);
    auto theirs = upcase_table_of(read_file(img));
    auto ours = upcase_table_of(format_ours(FM_EXFAT, 32u << 20));
    EXPECT_EQ(theirs.size(), 5836u);
    EXPECT_TRUE(ours == theirs) << "our table: " << ours.size() << " bytes";
}

TEST(PeerExfat, CaseAndOddNamesBothWays) {
    require("mkfs.exfat");
    require("fsck.exfat");
    Scratch s;
    std::string img = s.at("names.img");
    ASSERT_TRUE(write_sparse(img, std::vector<uint8_t>(32u << 20, 0)));
    ASSERT_EQ(run("mkfs.exfat " + q(img)), 0);
    // Ours onto their volume: fsck.exfat checks every name hash.
    {
        OnImage on(read_file(img));
        ASSERT_EQ(on.mount(), FR_OK);
        ASSERT_EQ(f_mkdir("0:/ours"), FR_OK);
        uint8_t i = 0;
        for (const char* n : kCaseNames) {
            ASSERT_EQ(put(std::string("0:/ours/") + n, {i++}), FR_OK) << n;
        }
        for (const char* n : kOddNames) {
            ASSERT_EQ(put(std::string("0:/ours/") + n, {i++}), FR_OK) << n;
        }
        f_mount(nullptr, "0:", 0);
        ASSERT_TRUE(write_file(img, on.bytes()));
    }
    std::string out;
    EXPECT_EQ(fsck(true, img, &out), 0) << out;
    FuseMount m(img);
    if (!m.ok()) {
        GTEST_SKIP() << "exFAT FUSE mount unavailable: " << m.why();
    }
    uint8_t i = 0;
    for (const char* n : kCaseNames) {
        EXPECT_TRUE(read_file(m.dir() + "/ours/" + n) == std::vector<uint8_t>{i}) << n;
        ++i;
    }
    for (const char* n : kOddNames) {
        EXPECT_TRUE(read_file(m.dir() + "/ours/" + n) == std::vector<uint8_t>{i}) << n;
        ++i;
    }
    // Theirs, written by the FUSE driver, read by us.
    fsys::create_directories(m.dir() + "/theirs/dir.");
    i = 100;
    for (const char* n : kCaseNames) {
        ASSERT_TRUE(write_file(m.dir() + "/theirs/" + n, {i++})) << n;
    }
    for (const char* n : kOddNames) {
        ASSERT_TRUE(write_file(m.dir() + "/theirs/" + n, {i++})) << n;
    }
    ASSERT_TRUE(write_file(m.dir() + "/theirs/dir./in", {7}));
    m.unmount();
    OnImage on(read_file(img));
    ASSERT_EQ(on.mount(), FR_OK);
    i = 100;
    std::vector<uint8_t> back;
    for (const char* n : kCaseNames) {
        EXPECT_EQ(get(std::string("0:/theirs/") + n, &back), FR_OK) << n;
        EXPECT_EQ(back, std::vector<uint8_t>{i}) << n;
        ++i;
    }
    for (const char* n : kOddNames) {
        EXPECT_EQ(get(std::string("0:/theirs/") + n, &back), FR_OK) << n;
        EXPECT_EQ(back, std::vector<uint8_t>{i}) << n;
        ++i;
    }
    EXPECT_EQ(get("0:/theirs/dir./in", &back), FR_OK);
    EXPECT_EQ(back, std::vector<uint8_t>{7});
    // Looked up in another case, as the table says.
    EXPECT_EQ(f_stat("0:/THEIRS/\u00C9T\u00C9 \u03A3\u03A3 PLAIN CASE", nullptr), FR_OK);
    EXPECT_EQ(f_stat("0:/theirs/\u039C micro", nullptr), FR_NO_FILE);
}

// ---------------------------------------------------------------------------------------------
// Damaged images: error results, never a crash, a hang or a write while reading.

struct DamageKind {
    const char* name;
    BYTE fmt;
    uint64_t bytes;
};

const DamageKind kDamage[] = {
    {"fat12", FM_FAT, 2u << 20},
    {"fat16", FM_FAT, 16u << 20},
    {"fat32", FM_FAT32, 40u << 20},
    {"exfat", FM_EXFAT, 8u << 20},
};

void PrintTo(const DamageKind& k, std::ostream* os) {
    *os << k.name;
}

class Damaged : public ::testing::TestWithParam<DamageKind> {
  protected:
    void SetUp() override {
        OnImage on(format_ours(GetParam().fmt, GetParam().bytes));
        ASSERT_EQ(on.mount(), FR_OK);
        std::mt19937 rng(5);
        ASSERT_EQ(f_mkdir("0:/dir one"), FR_OK);
        ASSERT_EQ(f_mkdir("0:/dir one/two"), FR_OK);
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(put("0:/dir one/file number " + std::to_string(i),
                          random_bytes(rng, size_t(i) * 9000)),
                      FR_OK);
        }
        ASSERT_EQ(put("0:/dir one/two/last.bin", random_bytes(rng, 100000)), FR_OK);
        ASSERT_EQ(put("0:/root.txt", random_bytes(rng, 20000)), FR_OK);
        ASSERT_EQ(f_setlabel("0:Damaged"), FR_OK);
        fs_ = on.fs();
        good_ = on.bytes();
    }
    // Reads the whole damaged image; nothing may be written.
    FRESULT read_all(std::vector<uint8_t> img, FRESULT* mount_result = nullptr) {
        OnImage on(std::move(img));
        FRESULT r = on.mount();
        if (mount_result) {
            *mount_result = r;
        }
        FRESULT w = r == FR_OK ? walk_volume() : r;
        EXPECT_EQ(fathost::drive(0).writes, 0u) << "a read wrote to the image";
        // Writing on it must not crash either.
        if (r == FR_OK) {
            std::vector<uint8_t> d(5000, 1);
            put("0:/new file.bin", d);
            f_mkdir("0:/dir one/new dir");
            f_unlink("0:/dir one/file number 3");
            f_rename("0:/root.txt", "0:/dir one/two/root.txt");
        }
        return w;
    }
    uint64_t byte_of(LBA_t sect) const { return sect * 512; }
    // Offset of the first directory entry of `name` in the root (short entry, or exFAT file entry).
    std::vector<uint8_t> good_;
    FATFS fs_{};
};

TEST_P(Damaged, BootSectorChecks) {
    bool exfat = fs_.fs_type == FS_EXFAT;
    FRESULT mr;
    auto img = good_;
    img[510] = 0; // signature
    read_all(img, &mr);
    EXPECT_EQ(mr, FR_NO_FILESYSTEM);
    img = good_;
    img[exfat ? 108 : 12] ^= 0x04; // sector size
    read_all(img, &mr);
    EXPECT_EQ(mr, FR_NO_FILESYSTEM);
    img = good_;
    if (exfat) {
        img[3 * 512 + 100] ^= 1; // extended boot sector: the boot checksum no longer matches
    } else {
        img[13] = 3; // sectors per cluster not a power of two
    }
    read_all(img, &mr);
    EXPECT_EQ(mr, FR_NO_FILESYSTEM);
    // Truncated: the volume is larger than the drive.
    img = good_;
    img.resize(img.size() / 2);
    read_all(img, &mr);
    EXPECT_EQ(mr, FR_NO_FILESYSTEM);
}

TEST_P(Damaged, BrokenChainsAndEntriesGiveErrors) {
    bool exfat = fs_.fs_type == FS_EXFAT;
    // Find the root entry of root.txt and its first cluster.
    uint64_t root = exfat || fs_.fs_type == FS_FAT32
                        ? byte_of(fs_.database + (fs_.dirbase - 2) * fs_.csize)
                        : byte_of(fs_.dirbase);
    uint64_t entry = 0;
    uint32_t first = 0;
    for (uint64_t o = root; o < root + uint64_t(fs_.csize) * 512; o += 32) {
        if (exfat ? (good_[o] == 0x85 && good_[o + 64 + 2] == 'r' && good_[o + 64 + 4] == 'o')
                  : std::memcmp(&good_[o], "ROOT    TXT", 11) == 0) {
            entry = o;
            first = exfat ? uint32_t(good_[o + 52] | good_[o + 53] << 8 | good_[o + 54] << 16 |
                                     good_[o + 55] << 24)
                          : uint32_t(good_[o + 26] | good_[o + 27] << 8 | good_[o + 20] << 16 |
                                     good_[o + 21] << 24);
            break;
        }
    }
    ASSERT_NE(entry, 0u);
    ASSERT_GE(first, 2u);
    FILINFO fi;
    // First cluster out of range.
    {
        auto img = good_;
        uint64_t at = exfat ? entry + 52 : entry + 26;
        img[at] = 0xF0;
        img[at + 1] = 0xFF;
        if (exfat) {
            img[at + 2] = 0xFF;
            img[at + 3] = 0x0F;
        } else if (fs_.fs_type == FS_FAT32) {
            img[entry + 20] = 0xFF;
            img[entry + 21] = 0x0F;
        }
        OnImage on(img);
        ASSERT_EQ(on.mount(), FR_OK);
        if (exfat) {
            EXPECT_EQ(f_stat("0:/root.txt", &fi), FR_INT_ERR); // the set checksum no longer matches
        } else {
            EXPECT_EQ(f_stat("0:/root.txt", &fi), FR_INT_ERR);
        }
        EXPECT_EQ(fathost::drive(0).writes, 0u);
    }
    if (exfat) {
        // Entry set checksum.
        auto img = good_;
        img[entry + 2] ^= 0x55;
        OnImage on(img);
        ASSERT_EQ(on.mount(), FR_OK);
        EXPECT_EQ(f_stat("0:/root.txt", &fi), FR_INT_ERR);
        DIR d;
        ASSERT_EQ(f_opendir(&d, "0:/"), FR_OK);
        FRESULT r = FR_OK;
        for (int i = 0; i < 10 && r == FR_OK; ++i) {
            r = f_readdir(&d, &fi);
            if (r == FR_OK && !fi.fname[0]) {
                break;
            }
        }
        EXPECT_EQ(r, FR_INT_ERR);
        EXPECT_EQ(fathost::drive(0).writes, 0u);
        // The allocation bitmap entry is gone.
        img = good_;
        for (uint64_t o = root; o < root + 512; o += 32) {
            if (img[o] == 0x81) {
                img[o] = 0x01;
            }
        }
        FRESULT mr;
        read_all(img, &mr);
        EXPECT_EQ(mr, FR_NO_FILESYSTEM);
    } else {
        // A free cluster in the middle of root.txt's chain (20000 bytes: several clusters).
        auto img = good_;
        uint64_t fat = byte_of(fs_.fatbase);
        if (uint64_t(fs_.csize) * 512 < 20000) {
            if (fs_.fs_type == FS_FAT12) {
                uint64_t o = fat + first + first / 2;
                if (first & 1) {
                    img[o] &= 0x0F;
                    img[o + 1] = 0;
                } else {
                    img[o] = 0;
                    img[o + 1] &= 0xF0;
                }
            } else {
                size_t w = fs_.fs_type == FS_FAT16 ? 2 : 4;
                std::memset(&img[fat + first * w], 0, w);
            }
            OnImage on(img);
            ASSERT_EQ(on.mount(), FR_OK);
            std::vector<uint8_t> back;
            EXPECT_EQ(get("0:/root.txt", &back), FR_INT_ERR);
            EXPECT_EQ(fathost::drive(0).writes, 0u);
        }
    }
}

TEST_P(Damaged, RandomFlipsInEveryRegion) {
    // Regions: boot sectors, FAT, allocation bitmap (exFAT), directory clusters, and anywhere.
    struct Region {
        const char* name;
        uint64_t from, len;
    };
    bool exfat = fs_.fs_type == FS_EXFAT;
    uint64_t cl = uint64_t(fs_.csize) * 512;
    uint64_t heap = byte_of(fs_.database);
    std::vector<Region> regions = {
        {"boot", 0, uint64_t(exfat ? 24 * 512 : 512 * (fs_.fs_type == FS_FAT32 ? 8 : 1))},
        {"fat", byte_of(fs_.fatbase), std::min<uint64_t>(uint64_t(fs_.fsize) * 512, 8192)},
        {"dirs",
         exfat || fs_.fs_type == FS_FAT32 ? heap + (fs_.dirbase - 2) * cl : byte_of(fs_.dirbase),
         4 * cl},
        {"data start", heap, 16 * cl},
        {"anywhere", 0, good_.size()},
    };
    if (exfat) {
        regions.push_back({"bitmap", byte_of(fs_.bitbase), 512});
    }
    std::mt19937 rng(99);
    for (const Region& rg : regions) {
        uint64_t len = std::min<uint64_t>(rg.len, good_.size() - rg.from);
        int trials = good_.size() > (16u << 20) ? 12 : 40;
        for (int trial = 0; trial < trials; ++trial) {
            auto img = good_;
            int flips = 1 + int(rng() % 8);
            for (int k = 0; k < flips; ++k) {
                img[rg.from + rng() % len] ^= uint8_t(1u << (rng() % 8));
            }
            FRESULT r = read_all(img);
            EXPECT_LE(int(r), int(FR_INVALID_PARAMETER)) << rg.name;
            if (HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, Damaged, ::testing::ValuesIn(kDamage),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
