// morvik-card: makes and inspects SD-card images with the device's layout (partition 1 "/bkp",
// partition 2 "/ext", both exFAT), through the project's own FAT/exFAT library.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fat_host_disk.h"
#include "ff.h"

namespace {

constexpr uint64_t kBackupSectors = 524288; // partition 1: 256 MiB of 512-byte sectors
// 9 MiB more than partition 1. At exactly this size the card has 542720 sectors, of which 18432
// are asked for as partition 2.
constexpr uint64_t kMinCardBytes = 265ull << 20;

const char* const kHelp =
    R"(morvik-card: make and inspect SD-card images for the device.

A card has two partitions: partition 1 of 524288 sectors (256 MiB), seen by the device as
"/bkp" (factory and recovery data), and partition 2, the rest of the card, seen as "/ext".
Both are exFAT, formatted as the device formats a card (automatic cluster size, no label).
Paths on the card are written IMAGE:/bkp/... or IMAGE:/ext/...; letter case does not matter,
names up to 255 characters (exFAT keeps trailing dots and spaces: "b." and "b" differ).
A put that fails (card full) leaves no part of its file on the card.

Usage:
  morvik-card create IMAGE SIZE          new sparse image of SIZE bytes (suffix K, M, G for
                                         KiB, MiB, GiB, or s for 512-byte sectors), partitioned
                                         and formatted; at least 265M. An existing file is
                                         replaced.
  morvik-card ls IMAGE[:PATH]            list a folder (without PATH: both volumes' roots)
  morvik-card put [-r] LOCAL... IMAGE:PATH
                                         copy local files (folders with -r) onto the card; PATH
                                         is the new name, or an existing folder (or one ending
                                         in "/") to copy into
  morvik-card get [-r] IMAGE:PATH LOCAL  copy a file (a folder with -r, a whole volume with
                                         IMAGE:/bkp or IMAGE:/ext) from the card; an entry that
                                         cannot be copied is reported and the others are copied
  morvik-card cat IMAGE:PATH             write a file of the card to standard output
  morvik-card rm [-r] IMAGE:PATH         remove a file or an empty folder (-r: with contents)
  morvik-card mkdir [-p] IMAGE:PATH      make a folder (-p: with missing parents, no error if
                                         it exists)
  morvik-card df IMAGE                   file system, cluster size, total and free bytes and
                                         label of each volume
  morvik-card label IMAGE:/bkp|/ext [NEW]
                                         show the volume label, or set it to NEW ("" clears it)
  morvik-card --help                     this text

Exit status: 0 done; 1 the operation failed (no such file, already exists, card full, ...);
2 bad arguments, or an image that is missing, damaged or not laid out as a card.
)";

// Carries only the exit status, because the message is already on stderr when it is thrown.
// Throwing instead of calling exit() lets the destructor of Card unmount and detach the image on
// the way out, and lets get_tree catch the failure of one entry and go on with the next.
struct Fail {
    int code;
};

// Prints before it throws, so whoever catches the Fail must not print the message again.
[[noreturn]] void die(int code, const std::string& msg) {
    std::fprintf(stderr, "morvik-card: %s\n", msg.c_str());
    throw Fail{code};
}

[[noreturn]] void usage(const std::string& msg) {
    std::fprintf(stderr, "morvik-card: %s\n(see morvik-card --help)\n", msg.c_str());
    throw Fail{2};
}

// FR_DENIED has several causes that the code alone cannot tell apart, hence the list in its text.
// Callers that know the cause, such as put_file on a full card, give their own message instead.
const char* describe(FRESULT r) {
    switch (r) {
    case FR_OK:
        return "ok";
    case FR_DISK_ERR:
        return "the image cannot be read or written where the file system points";
    case FR_INT_ERR:
        return "the file system is not consistent";
    case FR_NOT_READY:
        return "the image is not ready";
    case FR_NO_FILE:
        return "no such file or folder";
    case FR_NO_PATH:
        return "no such folder on the way";
    case FR_INVALID_NAME:
        return "invalid name";
    case FR_DENIED:
        return "denied (folder not empty, read-only file, or card full)";
    case FR_EXIST:
        return "already exists";
    case FR_WRITE_PROTECTED:
        return "the image is read-only";
    case FR_NO_FILESYSTEM:
        return "no valid FAT or exFAT volume";
    case FR_MKFS_ABORTED:
        return "cannot format this size";
    default:
        return "error";
    }
}

// A failure of the file system: damaged images give 2, the rest 1.
[[noreturn]] void fs_fail(FRESULT r, const std::string& what) {
    // These four codes speak about the image, not about the request: a volume that cannot be
    // recognised ends with 2, a name that does not exist with 1.
    bool damaged =
        r == FR_DISK_ERR || r == FR_INT_ERR || r == FR_NO_FILESYSTEM || r == FR_NOT_READY;
    die(damaged ? 2 : 1, what + ": " + describe(r) + (damaged ? " (damaged image?)" : ""));
}

// Example: "card.img:/EXT/a/" gives image "card.img", vol 1, rest "/a" and shown "/EXT/a/". `rest`
// has no trailing slash unless it is the root "/", while `shown` keeps it, and cmd_put depends on
// that.
struct CardPath {
    std::string image;
    int vol = -1;      // 0 /bkp, 1 /ext, -1 none given
    std::string rest;  // path inside the volume, starting with "/"
    std::string shown; // as the user wrote it
};

// Splits at the last ":/", so the path of the image may itself contain one. Without a ":/" the
// whole argument is the image and vol stays -1, which is accepted only when need_path is false.
CardPath parse_card(const std::string& arg, bool need_path) {
    CardPath cp;
    size_t colon = arg.rfind(":/");
    if (colon == std::string::npos) {
        if (need_path) {
            usage("expected IMAGE:/bkp/... or IMAGE:/ext/..., got \"" + arg + "\"");
        }
        cp.image = arg;
        return cp;
    }
    cp.image = arg.substr(0, colon);
    std::string p = arg.substr(colon + 1);
    cp.shown = p;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    // Only the volume name is lowered for the comparison; the rest keeps the user's letter case,
    // which matters for names that are about to be created.
    std::string head = p.substr(0, 4);
    for (auto& c : head) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    // The check of the fifth character keeps "/extra" from being taken for "/ext" followed by
    // "ra".
    if ((head == "/bkp" || head == "/ext") && (p.size() == 4 || p[4] == '/')) {
        cp.vol = head == "/bkp" ? 0 : 1;
        cp.rest = p.size() == 4 ? "/" : p.substr(4);
    } else {
        usage("card paths start with /bkp or /ext, got \"" + p + "\"");
    }
    if (cp.image.empty()) {
        usage("no image given in \"" + arg + "\"");
    }
    return cp;
}

// Volume numbers serve as FatFs drive numbers: (1, "/a") becomes "1:/a". As `rest` starts with
// "/", a root is always three characters long, which is what is_root tests for.
std::string fat_path(int vol, const std::string& rest) {
    return std::to_string(vol) + ":" + rest;
}

// Holds an image attached as disk 0 for as long as a command runs. Disk number and volume numbers
// are fixed, so only one Card may exist at a time. If the constructor fails, the destructor does
// not run, and the failures come before anything is mounted.
struct Card {
    // f_mount registers the addresses of these objects with the library, so a Card must stay where
    // it was built and not be copied.
    FATFS fs[2]{};
    explicit Card(const std::string& image, bool write) {
        struct stat st {};
        if (::stat(image.c_str(), &st) != 0) {
            die(2, image + ": " + std::strerror(errno));
        }
        // Folders and devices are refused, and so is a file of less than three sectors (1536
        // bytes).
        if (!S_ISREG(st.st_mode) || st.st_size < 512 * 3) {
            die(2, image + ": not a card image");
        }
        std::string err;
        if (!fathost::attach_file(0, image, !write, &err)) {
            die(2, err);
        }
        // Option 0 only registers the work area and reads nothing, so a damaged volume goes
        // unnoticed until mount() is called for it.
        f_mount(&fs[0], "0:", 0);
        f_mount(&fs[1], "1:", 0);
    }
    // The volumes are unregistered while the disk is still attached; detaching first would leave
    // them pointing at a disk that is gone.
    ~Card() {
        f_mount(nullptr, "0:", 0);
        f_mount(nullptr, "1:", 0);
        fathost::detach(0);
    }
    // Option 1 makes the library read the volume now, so damage is reported here with the volume's
    // name. Commands mount only the volumes they use, so damage in one does not block work on the
    // other.
    void mount(int vol, const std::string& image) {
        FRESULT r = f_mount(&fs[vol], vol ? "1:" : "0:", 1);
        if (r != FR_OK) {
            fs_fail(r, image + (vol ? ":/ext" : ":/bkp"));
        }
    }
};

// Turns "300M" into 314572800. Text that does not start with a number, a number too big for the
// type, and an unknown suffix all end as usage errors.
uint64_t parse_size(const std::string& s) {
    if (s.empty()) {
        usage("no size given");
    }
    size_t end = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(s, &end, 10);
    } catch (...) {
        usage("bad size \"" + s + "\"");
    }
    std::string suf = s.substr(end);
    uint64_t mul = 1;
    if (suf == "" || suf == "B" || suf == "b") {
        mul = 1;
    } else if (suf == "s") {
        mul = 512;
    } else if (suf == "K" || suf == "k" || suf == "KiB") {
        mul = 1ull << 10;
    } else if (suf == "M" || suf == "m" || suf == "MiB") {
        mul = 1ull << 20;
    } else if (suf == "G" || suf == "g" || suf == "GiB") {
        mul = 1ull << 30;
    } else {
        usage("bad size suffix in \"" + s + "\" (use K, M, G or s)");
    }
    // The limit is 2^44 bytes (16 TiB). Dividing it by the multiplier, rather than multiplying
    // first, keeps the product from overflowing: with G the largest number accepted is 16384.
    if (v > (1ull << 44) / mul) {
        usage("size too large: " + s);
    }
    uint64_t bytes = v * mul;
    // This can fail only for sizes given in bytes, as the other multipliers are multiples of 512:
    // "1000" leaves 488 over and is refused.
    if (bytes % 512) {
        usage("size must be a whole number of 512-byte sectors: " + s);
    }
    return bytes;
}

// Unpacks the FAT date (7 bits of years since 1980, 4 of month, 5 of day) and time (5 bits of
// hour, 6 of minute; the seconds are dropped). Date 0x0021 with time 0x6000 gives "1980-01-01
// 12:00"; an unset stamp of zeros prints as "1980-00-00 00:00".
std::string stamp_text(WORD d, WORD t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", 1980u + (d >> 9), (d >> 5) & 15u,
                  d & 31u, t >> 11, (t >> 5) & 63u);
    return buf;
}

int cmd_create(const std::vector<std::string>& a) {
    if (a.size() != 2) {
        usage("create needs IMAGE SIZE");
    }
    // The size is checked in full before the open below, which empties an existing file; a
    // mistyped size must not cost the user the old image.
    uint64_t bytes = parse_size(a[1]);
    if (bytes < kMinCardBytes) {
        usage("a card needs at least 265M (256 MiB for /bkp, room for /ext), got " + a[1]);
    }
    int fd = ::open(a[0].c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        die(2, a[0] + ": " + std::strerror(errno));
    }
    // The file was just cut to nothing, so extending it gives zeros throughout without writing
    // them, and no trace of an older partition table remains.
    if (::ftruncate(fd, off_t(bytes)) != 0) {
        // Saved because close() may change errno before the message is built.
        int e = errno;
        ::close(fd);
        die(2, a[0] + ": " + std::strerror(e));
    }
    ::close(fd);
    std::string err;
    if (!fathost::attach_file(0, a[0], false, &err)) {
        die(2, err);
    }
    // As the device partitions a card: partition 1 of 524288 sectors, partition 2 the rest.
    BYTE work[512];
    LBA_t sectors = bytes / 512;
    // A list of partition sizes ended by 0. For a card of 265M it holds 524288 and 18432 sectors.
    LBA_t plist[] = {kBackupSectors, sectors - kBackupSectors, 0};
    FRESULT r = f_fdisk(0, plist, work);
    // The zeros leave the cluster size and the other layout choices to the library.
    MKFS_PARM opt{FM_EXFAT, 0, 0, 0, 0};
    if (r == FR_OK) {
        r = f_mkfs("0:", &opt, work, sizeof work);
    }
    if (r == FR_OK) {
        r = f_mkfs("1:", &opt, work, sizeof work);
    }
    // Detached before the result is looked at, since fs_fail throws and no Card is here to do it.
    fathost::detach(0);
    if (r != FR_OK) {
        fs_fail(r, a[0]);
    }
    return 0;
}

// Prints entries as they are read, so a listing that fails halfway has already shown its first
// part. Messages drop the two characters of the drive prefix: "1:/a" is reported as "/a".
void list_dir(const std::string& fpath) {
    DIR d;
    FRESULT r = f_opendir(&d, fpath.c_str());
    if (r != FR_OK) {
        fs_fail(r, fpath.substr(2));
    }
    FILINFO fi;
    for (;;) {
        r = f_readdir(&d, &fi);
        if (r != FR_OK) {
            fs_fail(r, fpath.substr(2));
        }
        // f_readdir signals the end of the folder with an empty name, not with an error code.
        if (!fi.fname[0]) {
            break;
        }
        if (fi.fattrib & AM_DIR) {
            std::printf("%12s  %s  %s/\n", "-", stamp_text(fi.fdate, fi.ftime).c_str(), fi.fname);
        } else {
            std::printf("%12llu  %s  %s\n", static_cast<unsigned long long>(fi.fsize),
                        stamp_text(fi.fdate, fi.ftime).c_str(), fi.fname);
        }
    }
    f_closedir(&d);
}

int cmd_ls(const std::vector<std::string>& a) {
    if (a.size() != 1) {
        usage("ls needs IMAGE[:PATH]");
    }
    CardPath cp = parse_card(a[0], false);
    Card card(cp.image, false);
    if (cp.vol < 0) {
        for (int v = 0; v < 2; ++v) {
            card.mount(v, cp.image);
            std::printf("%s:\n", v ? "/ext" : "/bkp");
            list_dir(fat_path(v, "/"));
        }
        return 0;
    }
    card.mount(cp.vol, cp.image);
    FILINFO fi;
    // The root has no directory entry of its own, so f_stat cannot describe it; it is listed
    // directly.
    if (cp.rest != "/") {
        FRESULT r = f_stat(fat_path(cp.vol, cp.rest).c_str(), &fi);
        if (r != FR_OK) {
            fs_fail(r, cp.shown);
        }
        if (!(fi.fattrib & AM_DIR)) {
            std::printf("%12llu  %s  %s\n", static_cast<unsigned long long>(fi.fsize),
                        stamp_text(fi.fdate, fi.ftime).c_str(), fi.fname);
            return 0;
        }
    }
    list_dir(fat_path(cp.vol, cp.rest));
    return 0;
}

// A volume root ("0:/").
bool is_root(const std::string& fp) {
    return fp.size() == 3 && fp[1] == ':' && fp[2] == '/';
}

// False for a file and also for a path that does not exist or cannot be read, so callers cannot
// tell these apart. The root is answered first because f_stat does not handle it.
bool is_dir(const std::string& fp) {
    if (is_root(fp)) {
        return true;
    }
    FILINFO fi;
    return f_stat(fp.c_str(), &fi) == FR_OK && (fi.fattrib & AM_DIR);
}

// Trailing slashes are dropped first, so "src/" and "src" both give "src" and a folder lands under
// the same name either way.
std::string base_name(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Serves local paths and card paths alike. `dir` must not be empty, as its last character is read;
// the test avoids a double slash after a root: "0:/" and "a" give "0:/a".
std::string join(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A copy that could not be completed leaves no part of the file behind.
void drop_partial(FIL* f, const std::string& fp) {
    // The file must be closed before it is removed, as FatFs does not allow removing an open one.
    // Both results are ignored because the caller is about to report the error that led here.
    f_close(f);
    f_unlink(fp.c_str());
}

void put_file(const std::string& local, const std::string& fp, const std::string& shown) {
    // The local file is opened first, so a mistyped local name neither creates nor empties
    // anything on the card.
    FILE* in = std::fopen(local.c_str(), "rb");
    if (!in) {
        die(1, local + ": " + std::strerror(errno));
    }
    FIL f;
    // A file of the same name is emptied at this point, so a copy that fails later does not bring
    // its old content back.
    FRESULT r = f_open(&f, fp.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) {
        std::fclose(in);
        fs_fail(r, shown);
    }
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
        UINT bw = 0;
        r = f_write(&f, buf.data(), UINT(n), &bw);
        // On a full volume f_write returns FR_OK with a short count; turning that into FR_DENIED
        // sends both forms of "full" down one path.
        if (r == FR_OK && bw != n) {
            r = FR_DENIED;
        }
        if (r != FR_OK) {
            std::fclose(in);
            if (r == FR_DENIED) {
                drop_partial(&f, fp);
                die(1, shown + ": card full");
            }
            f_close(&f);
            fs_fail(r, shown);
        }
    }
    // fread returns 0 at the end of the file and on an error alike. The flag tells them apart and
    // must be read before fclose.
    bool rerr = std::ferror(in);
    std::fclose(in);
    if (rerr) {
        drop_partial(&f, fp);
        die(1, local + ": read error");
    }
    // Closing writes out buffered data and the directory entry, so a failure here means the copy
    // is not complete.
    r = f_close(&f);
    if (r != FR_OK) {
        fs_fail(r, shown);
    }
}

// Copies a file, or a folder and its contents, by calling itself. stat() follows links, so a link
// is copied as what it points to. The first failure ends the whole put, and files copied before it
// stay on the card.
void put_tree(const std::string& local, const std::string& fp, const std::string& shown,
              bool recursive) {
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) {
        die(1, local + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        if (!recursive) {
            die(1, local + " is a folder (use put -r)");
        }
        FRESULT r = f_mkdir(fp.c_str());
        // An existing folder is accepted, so a put into it adds to what is there.
        if (r != FR_OK && r != FR_EXIST) {
            fs_fail(r, shown);
        }
        std::vector<std::string> names;
        std::error_code ec;
        // If the folder cannot be opened, `ec` is set and the loop has nothing to run over; the
        // check after it reports the failure.
        for (const auto& e : std::filesystem::directory_iterator(local, ec)) {
            names.push_back(e.path().filename().string());
        }
        if (ec) {
            die(1, local + ": " + ec.message());
        }
        for (const auto& n : names) {
            put_tree(join(local, n), join(fp, n), join(shown, n), recursive);
        }
        return;
    }
    put_file(local, fp, shown);
}

int cmd_put(std::vector<std::string> a) {
    bool recursive = false;
    if (!a.empty() && a[0] == "-r") {
        recursive = true;
        a.erase(a.begin());
    }
    if (a.size() < 2) {
        usage("put needs LOCAL... IMAGE:PATH");
    }
    CardPath cp = parse_card(a.back(), true);
    a.pop_back();
    Card card(cp.image, true);
    card.mount(cp.vol, cp.image);
    std::string dest = fat_path(cp.vol, cp.rest);
    // The slash is looked up in `shown` because parse_card has removed it from `rest`. Without a
    // slash, a name that is not yet on the card becomes the name of the copy.
    bool into = is_dir(dest) || (cp.shown.size() > 1 && cp.shown.back() == '/');
    if (a.size() > 1 && !into) {
        usage("several files go into a folder: " + cp.shown + " is not one");
    }
    // Reached when the path ends in "/" but no such folder exists: it is not created, and the put
    // fails with status 1.
    if (into && !is_dir(dest)) {
        fs_fail(FR_NO_PATH, cp.shown);
    }
    for (const auto& local : a) {
        // With `into`, "put -r src IMAGE:/ext/d" copies to /ext/d/src; if /ext/d does not exist,
        // it becomes the copy of src itself.
        std::string target = into ? join(dest, base_name(local)) : dest;
        std::string shown = into ? join(cp.shown, base_name(local)) : cp.shown;
        put_tree(local, target, shown, recursive);
    }
    return 0;
}

// The caller owns `out`, which is standard output for cat, so it is left open here.
void get_file(const std::string& fp, const std::string& shown, FILE* out) {
    FIL f;
    FRESULT r = f_open(&f, fp.c_str(), FA_READ);
    if (r != FR_OK) {
        fs_fail(r, shown);
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        UINT br = 0;
        r = f_read(&f, buf.data(), UINT(buf.size()), &br);
        if (r != FR_OK) {
            f_close(&f);
            fs_fail(r, shown);
        }
        // FatFs marks the end of the file by success with zero bytes read.
        if (!br) {
            break;
        }
        if (std::fwrite(buf.data(), 1, br, out) != br) {
            f_close(&f);
            die(1, "write error");
        }
    }
    f_close(&f);
}

// The names in a folder of the card.
std::vector<std::string> folder_names(const std::string& fp, const std::string& shown) {
    DIR d;
    FRESULT r = f_opendir(&d, fp.c_str());
    if (r != FR_OK) {
        fs_fail(r, shown);
    }
    // The names are gathered in full and the folder is closed before get_tree descends, so the
    // depth of a tree does not add up open folders.
    std::vector<std::string> names;
    FILINFO fi;
    for (;;) {
        r = f_readdir(&d, &fi);
        if (r != FR_OK) {
            f_closedir(&d);
            fs_fail(r, shown);
        }
        if (!fi.fname[0]) {
            break;
        }
        names.push_back(fi.fname);
    }
    f_closedir(&d);
    return names;
}

// Copies a file or folder of the card to `local`. An entry of a folder that cannot be copied
// is reported and the others are still copied; the result is the worst exit status met.
int get_tree(const std::string& fp, const std::string& shown, const std::string& local,
             bool recursive) {
    bool folder = is_root(fp);
    if (!folder) {
        FILINFO fi;
        // Runs before the local file is opened, so a name missing on the card does not create or
        // empty a local file.
        FRESULT r = f_stat(fp.c_str(), &fi);
        if (r != FR_OK) {
            fs_fail(r, shown);
        }
        folder = fi.fattrib & AM_DIR;
    }
    if (!folder) {
        FILE* out = std::fopen(local.c_str(), "wb");
        if (!out) {
            die(1, local + ": " + std::strerror(errno));
        }
        get_file(fp, shown, out);
        // Buffered data may be written only now, so a full local disk can show up first at this
        // point.
        if (std::fclose(out) != 0) {
            die(1, local + ": write error");
        }
        return 0;
    }
    if (!recursive) {
        die(1, shown + " is a folder (use get -r)");
    }
    if (::mkdir(local.c_str(), 0755) != 0 && errno != EEXIST) {
        die(1, local + ": " + std::strerror(errno));
    }
    int status = 0;
    // The listing is read outside the try: if that fails, the whole folder counts as one failed
    // entry of its parent, or ends the command at the top level.
    for (const auto& n : folder_names(fp, shown)) {
        try {
            // Keeps the highest status met: entries that end with 0, 1 and 2 give 2.
            status = std::max(status, get_tree(join(fp, n), join(shown, n), join(local, n), true));
        } catch (const Fail& f) {
            status = std::max(status, f.code); // reported; the other entries still come
        }
    }
    return status;
}

int cmd_get(std::vector<std::string> a) {
    bool recursive = false;
    if (!a.empty() && a[0] == "-r") {
        recursive = true;
        a.erase(a.begin());
    }
    if (a.size() != 2) {
        usage("get needs IMAGE:PATH LOCAL");
    }
    CardPath cp = parse_card(a[0], true);
    Card card(cp.image, false);
    card.mount(cp.vol, cp.image);
    std::string local = a[1];
    struct stat st {};
    // Copying into an existing local folder adds the entry's name: /ext/a goes to out/a. A volume
    // root has no name to add, so its contents go straight into the folder.
    if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && cp.rest != "/") {
        local = join(local, base_name(cp.rest));
    }
    return get_tree(fat_path(cp.vol, cp.rest), cp.shown, local, recursive);
}

int cmd_cat(const std::vector<std::string>& a) {
    if (a.size() != 1) {
        usage("cat needs IMAGE:PATH");
    }
    CardPath cp = parse_card(a[0], true);
    Card card(cp.image, false);
    card.mount(cp.vol, cp.image);
    get_file(fat_path(cp.vol, cp.rest), cp.shown, stdout);
    std::fflush(stdout);
    return 0;
}

// Empties a folder from the inside out, then removes it. It stops at the first failure, so entries
// already removed stay removed.
void remove_tree(const std::string& fp, const std::string& shown) {
    FILINFO fi;
    FRESULT r = f_stat(fp.c_str(), &fi);
    if (r != FR_OK) {
        fs_fail(r, shown);
    }
    if (fi.fattrib & AM_DIR) {
        for (;;) {
            // The folder is opened afresh for every entry and only its first one is read, because
            // removing entries changes the folder being read. The loop ends because each call
            // either removes that entry or throws.
            DIR d;
            r = f_opendir(&d, fp.c_str());
            if (r != FR_OK) {
                fs_fail(r, shown);
            }
            r = f_readdir(&d, &fi);
            f_closedir(&d);
            if (r != FR_OK) {
                fs_fail(r, shown);
            }
            if (!fi.fname[0]) {
                break;
            }
            remove_tree(join(fp, fi.fname), join(shown, fi.fname));
        }
    }
    r = f_unlink(fp.c_str());
    if (r != FR_OK) {
        fs_fail(r, shown);
    }
}

int cmd_rm(std::vector<std::string> a) {
    bool recursive = false;
    if (!a.empty() && a[0] == "-r") {
        recursive = true;
        a.erase(a.begin());
    }
    if (a.size() != 1) {
        usage("rm needs IMAGE:PATH");
    }
    CardPath cp = parse_card(a[0], true);
    // Checked before the image is opened, so nothing on the card is touched; it applies with and
    // without -r.
    if (cp.rest == "/") {
        usage("the root of a volume cannot be removed");
    }
    Card card(cp.image, true);
    card.mount(cp.vol, cp.image);
    std::string fp = fat_path(cp.vol, cp.rest);
    if (recursive) {
        remove_tree(fp, cp.shown);
        return 0;
    }
    FRESULT r = f_unlink(fp.c_str());
    // f_unlink also refuses read-only files with FR_DENIED, so the clearer message is given only
    // when the path is a folder.
    if (r == FR_DENIED && is_dir(fp)) {
        die(1, cp.shown + ": folder not empty (use rm -r)");
    }
    if (r != FR_OK) {
        fs_fail(r, cp.shown);
    }
    return 0;
}

int cmd_mkdir(std::vector<std::string> a) {
    bool parents = false;
    if (!a.empty() && a[0] == "-p") {
        parents = true;
        a.erase(a.begin());
    }
    if (a.size() != 1) {
        usage("mkdir needs IMAGE:PATH");
    }
    CardPath cp = parse_card(a[0], true);
    Card card(cp.image, true);
    card.mount(cp.vol, cp.image);
    // The root always exists: with -p that counts as done, without it as "already exists".
    if (cp.rest == "/") {
        if (parents) {
            return 0;
        }
        fs_fail(FR_EXIST, cp.shown);
    }
    if (parents) {
        // Starts behind the leading slash and makes one level per round: "/a/b" gives "/a", then
        // "/a/b". When no slash is left, substr takes the whole path and the loop ends.
        size_t pos = 1;
        for (;;) {
            size_t slash = cp.rest.find('/', pos);
            std::string part = cp.rest.substr(0, slash);
            FRESULT r = f_mkdir(fat_path(cp.vol, part).c_str());
            // FR_EXIST is returned for a file of that name too, and only a folder will do as a
            // parent.
            if (r == FR_EXIST && !is_dir(fat_path(cp.vol, part))) {
                die(1, part + " exists and is not a folder");
            }
            if (r != FR_OK && r != FR_EXIST) {
                fs_fail(r, cp.shown);
            }
            if (slash == std::string::npos) {
                break;
            }
            pos = slash + 1;
        }
        return 0;
    }
    FRESULT r = f_mkdir(fat_path(cp.vol, cp.rest).c_str());
    if (r != FR_OK) {
        fs_fail(r, cp.shown);
    }
    return 0;
}

int cmd_df(const std::vector<std::string>& a) {
    if (a.size() != 1) {
        usage("df needs IMAGE");
    }
    CardPath cp = parse_card(a[0], false);
    Card card(cp.image, false);
    static const char* const kTypes[] = {"?", "FAT12", "FAT16", "FAT32", "exFAT"};
    std::printf("%-6s %-6s %10s %14s %14s  %s\n", "volume", "type", "cluster", "total", "free",
                "label");
    for (int v = 0; v < 2; ++v) {
        // "IMAGE:/ext" limits the table to that volume; a longer path has the same effect, since
        // `rest` is not used.
        if (cp.vol >= 0 && v != cp.vol) {
            continue;
        }
        card.mount(v, cp.image);
        DWORD nfree = 0;
        FATFS* fs = nullptr;
        FRESULT r = f_getfree(v ? "1:" : "0:", &nfree, &fs);
        if (r != FR_OK) {
            fs_fail(r, v ? "/ext" : "/bkp");
        }
        TCHAR label[40];
        r = f_getlabel(v ? "1:" : "0:", label, nullptr);
        if (r != FR_OK) {
            fs_fail(r, v ? "/ext" : "/bkp");
        }
        // Sectors per cluster times the sector size. Cluster numbers start at 2, hence the
        // n_fatent - 2 below: with 64 sectors per cluster and n_fatent 8194, 8192 clusters of
        // 32768 bytes make 268435456 bytes.
        unsigned long long cb = fs->csize * 512ull;
        std::printf("%-6s %-6s %10llu %14llu %14llu  \"%s\"\n", v ? "/ext" : "/bkp",
                    kTypes[fs->fs_type <= 4 ? fs->fs_type : 0], cb, (fs->n_fatent - 2) * cb,
                    nfree * cb, label);
    }
    return 0;
}

int cmd_label(const std::vector<std::string>& a) {
    if (a.empty() || a.size() > 2) {
        usage("label needs IMAGE:/bkp|/ext [NEW]");
    }
    CardPath cp = parse_card(a[0], true);
    if (cp.rest != "/") {
        usage("label takes a volume (IMAGE:/bkp or IMAGE:/ext), got " + cp.shown);
    }
    // The image is opened for writing only when a new label is given, so showing a label works on
    // a read-only file.
    Card card(cp.image, a.size() == 2);
    card.mount(cp.vol, cp.image);
    std::string drv = cp.vol ? "1:" : "0:";
    if (a.size() == 2) {
        // An empty NEW leaves just the drive prefix, such as "1:", which removes the label.
        FRESULT r = f_setlabel((drv + a[1]).c_str());
        // A bad label is a fault of the arguments, so it ends with 2, where fs_fail would give 1.
        if (r == FR_INVALID_NAME) {
            usage("invalid label \"" + a[1] + "\" (at most 11 characters, no \"*+,./:;<=>?[\\]|)");
        }
        if (r != FR_OK) {
            fs_fail(r, cp.shown);
        }
        return 0;
    }
    TCHAR label[40];
    FRESULT r = f_getlabel(drv.c_str(), label, nullptr);
    if (r != FR_OK) {
        fs_fail(r, cp.shown);
    }
    std::printf("%s\n", label);
    return 0;
}

} // namespace

// Runs one command and turns a Fail into the exit status. By the time it is caught, the command's
// Card has been destroyed, so the image is detached on failure as well as on success.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) {
            usage("no command given");
        }
        std::string cmd = args[0];
        // Each command sees only its own arguments, which is why the commands look for -r or -p at
        // index 0 and nowhere else.
        args.erase(args.begin());
        if (cmd == "--help" || cmd == "-h" || cmd == "help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (cmd == "create") {
            return cmd_create(args);
        }
        if (cmd == "ls") {
            return cmd_ls(args);
        }
        if (cmd == "put") {
            return cmd_put(args);
        }
        if (cmd == "get") {
            return cmd_get(args);
        }
        if (cmd == "cat") {
            return cmd_cat(args);
        }
        if (cmd == "rm") {
            return cmd_rm(args);
        }
        if (cmd == "mkdir") {
            return cmd_mkdir(args);
        }
        if (cmd == "df") {
            return cmd_df(args);
        }
        if (cmd == "label") {
            return cmd_label(args);
        }
        usage("unknown command \"" + cmd + "\"");
    } catch (const Fail& f) {
        return f.code;
    }
}
