// Internals shared by the parts of the FAT/exFAT library.
#pragma once

#include <cstring>

#include "diskio.h"
#include "ff.h"

namespace fat {

inline WORD ld16(const BYTE* p) {
    return WORD(p[0] | (p[1] << 8));
}
inline DWORD ld32(const BYTE* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
inline QWORD ld64(const BYTE* p) {
    return QWORD(ld32(p)) | QWORD(ld32(p + 4)) << 32;
}
inline void st16(BYTE* p, WORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
    st16(p, WORD(v));
    st16(p + 2, WORD(v >> 16));
}
inline void st64(BYTE* p, QWORD v) {
    st32(p, DWORD(v));
    st32(p + 4, DWORD(v >> 32));
}

// The 32-bit rotating sum of exFAT's boot region and up-case table checksums.
constexpr DWORD checksum_add(DWORD sum, BYTE b) {
    return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
}

// Expands an up-case table from its compressed form, word by word, into the runs of a case
// mapping: a word 0xFFFF and a count n stand for n characters that map to themselves, any
// other word is the upper case of the next character. ok() is false for a table that maps past
// the last character, ends inside a count, or needs more runs than `cap`.
class UpcaseReader {
  public:
    constexpr UpcaseReader(FF_CASERUN* runs, UINT cap) : runs_(runs), cap_(cap) {}
    constexpr void word(WORD w) {
        if (bad_) {
            return;
        }
        if (count_next_) {
            count_next_ = false;
            next_ += w;
            bad_ = next_ > 0x10000;
            return;
        }
        if (next_ > 0xFFFF) {
            bad_ = true;
        } else if (w == 0xFFFF && next_ < 0xFFFF) {
            count_next_ = true; // (0xFFFF itself is the mapping of the last character)
        } else {
            if (w != next_) {
                add(WORD(next_), w);
            }
            ++next_;
        }
    }
    constexpr bool ok() const { return !bad_ && !count_next_; }
    constexpr UINT runs() const { return n_; }

  private:
    // Characters come in increasing order, so a mapping either extends the last run or starts
    // the next one; runs never overlap.
    constexpr void add(WORD c, WORD u) {
        const WORD delta = WORD(u - c);
        if (n_) {
            FF_CASERUN& r = runs_[n_ - 1];
            const UINT gap = UINT(c - r.last);
            if (r.delta == delta && (r.first == r.last ? gap <= 2 : gap == r.step)) {
                r.step = WORD(gap);
                r.last = c;
                return;
            }
        }
        if (n_ == cap_) {
            bad_ = true;
            return;
        }
        runs_[n_++] = FF_CASERUN{c, c, delta, 1};
    }

    FF_CASERUN* runs_;
    UINT cap_;
    UINT n_ = 0;
    DWORD next_ = 0; // the character the next word maps
    bool count_next_ = false;
    bool bad_ = false;
};

// Case mapping and character conversions (ff_unicode.cpp).
// The volume's upper case of c: an exFAT volume's own up-case table, else (FAT, or no volume)
// the recommended table built in.
WCHAR upcase(const FATFS* fs, WCHAR c);
WCHAR oem_to_uni(BYTE c); // code page 437 byte -> UTF-16 (0 when none)
BYTE uni_to_oem(WCHAR c); // UTF-16 -> code page 437 byte (0 when none)
// Decodes one UTF-8 code point; returns 0xFFFFFFFF on an invalid sequence.
DWORD utf8_decode(const TCHAR** p);
// Appends the UTF-16 string as UTF-8 to out (capacity cap including the terminator). Returns the
// length written, or -1 when it does not fit or holds a lone surrogate.
int utf16_to_utf8(const WCHAR* s, UINT n, TCHAR* out, UINT cap);

// exFAT checksums.
WORD xname_hash(const FATFS* fs, const WCHAR* name, UINT len);
WORD xset_checksum(const BYTE* set, UINT entries);
DWORD xboot_checksum_add(DWORD sum, const BYTE* sector, UINT ss, bool first);
// Writes the compressed recommended up-case table (as f_mkfs writes it) into out; returns its
// size in bytes. With out == nullptr only the size is returned. Bytes are produced from offset
// `from` and at most `cap` bytes are written.
UINT upcase_table(BYTE* out, UINT from, UINT cap, DWORD* checksum);

inline constexpr DWORD kMaxDirFat = 0x200000;     // bytes of a FAT directory
inline constexpr DWORD kMaxDirExfat = 0x10000000; // bytes of an exFAT directory
inline constexpr LBA_t kNoSector = ~LBA_t(0);

inline constexpr BYTE kStatNoChain = 0x02; // FFOBJID::stat: exFAT object without FAT chain
inline constexpr BYTE kAttrVol = 0x08;
inline constexpr BYTE kAttrLfn = 0x0F;

extern FATFS* g_volumes[FF_VOLUMES];

// ---------------------------------------------------------------------------------------------
// Volumes and the sector window (ff_volume.cpp)

int parse_drive(const TCHAR** path); // volume number, -1 when the prefix is invalid
FRESULT sync_window(FATFS* fs);
FRESULT move_window(FATFS* fs, LBA_t sect);
WORD sector_size(FATFS* fs);
DWORD now_stamp();
// Writes the window back, then FSInfo when it changed, then syncs the drive.
FRESULT sync_fs(FATFS* fs);
// Mounts the volume of the path's drive prefix if needed. `write` asks for a writable drive.
FRESULT get_volume(const TCHAR** path, FATFS** rfs, bool write);
// A file or directory object of the current mount (a null object is refused).
inline FRESULT validate(FFOBJID* obj, FATFS** rfs) {
    *rfs = nullptr;
    if (!obj || !obj->fs || !obj->fs->fs_type || obj->id != obj->fs->id) {
        return FR_INVALID_OBJECT;
    }
    if (disk_status(obj->fs->pdrv) & STA_NOINIT) {
        return FR_INVALID_OBJECT;
    }
    *rfs = obj->fs;
    return FR_OK;
}

inline DWORD clust_bytes(FATFS* fs) {
    return DWORD(fs->csize) * sector_size(fs);
}
inline LBA_t clst2sect(FATFS* fs, DWORD c) {
    return fs->database + LBA_t(c - 2) * fs->csize;
}
inline bool valid_clust(FATFS* fs, DWORD c) {
    return c >= 2 && c < fs->n_fatent;
}

// ---------------------------------------------------------------------------------------------
// FAT entries and the exFAT allocation bitmap (ff_fat.cpp)

FRESULT get_fat(FATFS* fs, DWORD c, DWORD* val);
// Next cluster of a chain: *next = 0 at the end of the chain.
FRESULT fat_next(FATFS* fs, DWORD c, DWORD* next);
// Next cluster of an object; `more` tells whether the object has data past this cluster.
FRESULT obj_next(FFOBJID* obj, DWORD c, bool more, DWORD* next);
// Appends a cluster to an object whose last cluster is `last` (0: none yet); *nc = 0 when full.
FRESULT create_chain(FFOBJID* obj, DWORD last, DWORD* nc);
// Frees the clusters of an object from c to its end; `prev` (0: none) becomes the last cluster.
FRESULT remove_chain(FFOBJID* obj, DWORD c, DWORD prev);
FRESULT clear_cluster(FATFS* fs, DWORD c);
FRESULT count_free(FATFS* fs);

// ---------------------------------------------------------------------------------------------
// Directory items (ff_dir.cpp, ff_dir_write.cpp)

struct Item {
    DWORD blk;  // index of the item's first entry
    DWORD last; // index of its last entry (short entry, or the set's last entry)
    BYTE nent;  // entries of the item
    BYTE attr;
    BYTE xflags; // exFAT stream flags
    DWORD sclust;
    FSIZE_t size;
    FSIZE_t vdl;
    DWORD stamp; // modified date << 16 | time
    LBA_t sect;  // FAT: sector and offset of the short entry
    UINT ofs;
    BYTE sfn[12]; // FAT: short name and case byte
    bool lfn;     // FAT: has a long name
};

// Search state kept while a directory is scanned for a name that is to be created.
struct Reg {
    UINT need;      // entries the new item takes
    DWORD free_idx; // first entry of a free run long enough, or of the free tail
    bool have_free;
    // FAT numbered short names: base of the generated name and numbers in use.
    BYTE base[8];
    UINT base_len;
    BYTE ext[3];
    BYTE used[128]; // bit n: "~n" in use (n < 1024)
    DWORD run_start;
    UINT run_len;
};

// What a new directory item holds.
struct NewItem {
    BYTE attr;
    DWORD sclust;
    FSIZE_t size;
    BYTE xflags;          // exFAT stream flags
    DWORD crt;            // creation stamp
    DWORD mod;            // modification stamp
    const BYTE* fat_meta; // FAT: bytes 11..31 of an existing short entry to keep (rename)
    const BYTE* x_meta;   // exFAT: file and stream entries to keep (rename)
};

// Byte offsets of the 13 name characters in a FAT long-name entry.
inline constexpr int kLfnOfs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

bool is_fixed_root(const DIR* dp);
// Positions the cursor at entry idx. FR_NO_FILE when idx lies past the end of the directory.
FRESULT dir_sdi(DIR* dp, DWORD idx);
// Moves to the next entry; with `stretch`, a directory whose chain ends gets a new cluster.
FRESULT dir_next(DIR* dp, bool stretch);
// The 32 bytes of the current entry, in the window.
FRESULT dir_entry(DIR* dp, BYTE** e);
// Validates a FAT short entry as an item and fills it.
FRESULT fat_item(DIR* dp, const BYTE* e, Item* it);
// Loads the exFAT entry set at the cursor into fs->dirbuf and checks it.
FRESULT xload_set(DIR* dp, Item* it);
// Reads the next item at or after the cursor (name in fs->itembuf). FR_NO_FILE at the end.
FRESULT dir_read(DIR* dp, Item* it, const WORD* key_hash, Reg* reg);
// The volume root as a directory object.
void dir_root(FATFS* fs, DIR* dp);
// Makes dp the sub-directory `it` found in dp.
void dir_enter(DIR* dp, const Item* it);
// Walks the path to its last component (see ff_dir.cpp).
FRESULT follow_path(FATFS* fs, DIR* dp, const TCHAR* path, Item* it, bool* root, Reg* reg,
                    DWORD forbid = 0);
void fill_info(FATFS* fs, const Item* it, FILINFO* fno);
// File object from an item found in dj.
void obj_from_item(FATFS* fs, const DIR* dj, const Item* it, FFOBJID* obj);

// Walks the `n` entries from idx (stretching the directory) and checks they are free.
FRESULT dir_reserve(DIR* dp, DWORD idx, UINT n);
// Registers the name in fs->lfnbuf in dp (searched with `reg`). `it` describes the new item.
FRESULT dir_register(DIR* dp, Reg* reg, const NewItem* ni, Item* it);
// Marks the entries of the item as deleted. dp is the directory holding it.
FRESULT dir_remove(DIR* dp, const Item* it);
// Rewrites the exFAT entry set of an object: size, first cluster, flags; `touch`: time, archive.
FRESULT xdir_update(FFOBJID* obj, bool touch);
FRESULT xdir_update_size(DIR* dp);

// ---------------------------------------------------------------------------------------------
// Names (ff_name.cpp)

// Parses the next path component into fs->lfnbuf. *last tells whether it was the final one.
FRESULT create_name(FATFS* fs, const TCHAR** path, bool* last);
// Whether two names are the same, letter case aside (the volume's case mapping).
bool same_name(const FATFS* fs, const WCHAR* a, UINT na, const WCHAR* b, UINT nb);
BYTE sfn_sum(const BYTE* sfn);
// Short name (with case flags) as UTF-16 text.
UINT sfn_text(const BYTE* e, WCHAR* out);
// Makes the short name of the name in fs->lfnbuf; see ff_name.cpp.
void make_sfn(FATFS* fs, BYTE* sfn, BYTE* nt, bool* need_lfn, Reg* reg);
void numbered_sfn(const Reg* reg, DWORD n, BYTE* sfn);

} // namespace fat
