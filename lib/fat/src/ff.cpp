// FAT12/16/32 and exFAT volumes behind the FatFs application interface.
//
// Layout of this file: volume and sector window, FAT and allocation bitmap, directory cursor,
// names, directory items (read, find, register, remove), path walk, mount, then the API.
#include "ff_internal.h"

namespace fat {

FATFS* g_volumes[FF_VOLUMES];
namespace {
WORD g_mount_id;
}

// ---------------------------------------------------------------------------------------------
// Volume, sector window

WORD sector_size(FATFS* fs) {
#if FF_MAX_SS == FF_MIN_SS
    (void)fs;
    return FF_MAX_SS;
#else
    return fs->ssize;
#endif
}

DWORD now_stamp() {
    return get_fattime();
}

int parse_drive(const TCHAR** path) {
    const TCHAR* p = *path;
    if (!p) {
        return -1;
    }
    // A drive prefix is digits followed by ':'.
    const TCHAR* q = p;
    while (*q >= '0' && *q <= '9') {
        ++q;
    }
    if (*q == ':') {
        if (q == p || q - p > 2) {
            return -1;
        }
        int v = 0;
        for (const TCHAR* d = p; d < q; ++d) {
            v = v * 10 + (*d - '0');
        }
        if (v >= FF_VOLUMES) {
            return -1;
        }
        *path = q + 1;
        return v;
    }
    // Any other ':' before the first separator is a bad drive prefix.
    for (q = p; *q && *q != '/' && *q != '\\'; ++q) {
        if (*q == ':') {
            return -1;
        }
    }
    return 0;
}

FRESULT sync_window(FATFS* fs) {
    if (!fs->wflag) {
        return FR_OK;
    }
    LBA_t s = fs->winsect;
    if (disk_write(fs->pdrv, fs->win, s, 1) != RES_OK) {
        return FR_DISK_ERR;
    }
    if (fs->fs_type != FS_EXFAT && fs->n_fats == 2 && s >= fs->fatbase &&
        s < fs->fatbase + fs->fsize) {
        if (disk_write(fs->pdrv, fs->win, s + fs->fsize, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
    }
    fs->wflag = 0;
    return FR_OK;
}

FRESULT move_window(FATFS* fs, LBA_t sect) {
    if (sect == fs->winsect) {
        return FR_OK;
    }
    FRESULT r = sync_window(fs);
    if (r != FR_OK) {
        return r;
    }
    if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        fs->winsect = kNoSector;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

namespace {

constexpr BYTE kStatNoChain = 0x02; // FFOBJID::stat: exFAT object without FAT chain
constexpr BYTE kAttrVol = 0x08;
constexpr BYTE kAttrLfn = 0x0F;
constexpr BYTE kFileModified = 0x40; // FIL::flag
constexpr BYTE kFileDirty = 0x80;    // FIL::flag: buf[] holds unwritten data
constexpr BYTE kModeAppendBit = 0x20;

inline DWORD clust_bytes(FATFS* fs) {
    return DWORD(fs->csize) * sector_size(fs);
}

inline LBA_t clst2sect(FATFS* fs, DWORD c) {
    return fs->database + LBA_t(c - 2) * fs->csize;
}

inline bool valid_clust(FATFS* fs, DWORD c) {
    return c >= 2 && c < fs->n_fatent;
}

FRESULT sync_fs(FATFS* fs) {
    FRESULT r = sync_window(fs);
    if (r != FR_OK) {
        return r;
    }
    if (fs->fs_type == FS_FAT32 && (fs->fsi_flag & 0x81) == 0x01 && fs->fsisect) {
        // FSInfo: free count (known or "unknown") and the next-free hint.
        r = move_window(fs, fs->fsisect);
        if (r != FR_OK) {
            return r;
        }
        BYTE* w = fs->win;
        if (ld32(w) == 0x41615252 && ld32(w + 484) == 0x61417272) {
            st32(w + 488, fs->free_clst);
            st32(w + 492, fs->last_clst);
            fs->wflag = 1;
            r = sync_window(fs);
            if (r != FR_OK) {
                return r;
            }
        }
        fs->fsi_flag &= BYTE(~0x01);
    }
    if (disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) != RES_OK) {
        return FR_DISK_ERR;
    }
    return FR_OK;
}

// ---------------------------------------------------------------------------------------------
// FAT entries and the exFAT allocation bitmap

// Raw FAT entry (FAT32 masked to 28 bits).
FRESULT get_fat(FATFS* fs, DWORD c, DWORD* val) {
    if (!valid_clust(fs, c)) {
        return FR_INT_ERR;
    }
    WORD ss = sector_size(fs);
    FRESULT r;
    switch (fs->fs_type) {
    case FS_FAT12: {
        DWORD bc = c + c / 2;
        r = move_window(fs, fs->fatbase + bc / ss);
        if (r != FR_OK) {
            return r;
        }
        DWORD w = fs->win[bc % ss];
        ++bc;
        r = move_window(fs, fs->fatbase + bc / ss);
        if (r != FR_OK) {
            return r;
        }
        w |= DWORD(fs->win[bc % ss]) << 8;
        *val = (c & 1) ? w >> 4 : w & 0xFFF;
        return FR_OK;
    }
    case FS_FAT16:
        r = move_window(fs, fs->fatbase + c / (ss / 2));
        if (r != FR_OK) {
            return r;
        }
        *val = ld16(fs->win + c * 2 % ss);
        return FR_OK;
    case FS_FAT32:
    case FS_EXFAT:
        r = move_window(fs, fs->fatbase + c / (ss / 4));
        if (r != FR_OK) {
            return r;
        }
        *val = ld32(fs->win + c * 4 % ss);
        if (fs->fs_type == FS_FAT32) {
            *val &= 0x0FFFFFFF;
        }
        return FR_OK;
    default:
        return FR_INT_ERR;
    }
}

FRESULT put_fat(FATFS* fs, DWORD c, DWORD val) {
    if (!valid_clust(fs, c)) {
        return FR_INT_ERR;
    }
    WORD ss = sector_size(fs);
    FRESULT r;
    switch (fs->fs_type) {
    case FS_FAT12: {
        DWORD bc = c + c / 2;
        r = move_window(fs, fs->fatbase + bc / ss);
        if (r != FR_OK) {
            return r;
        }
        BYTE* p = fs->win + bc % ss;
        *p = (c & 1) ? BYTE((*p & 0x0F) | (val << 4 & 0xF0)) : BYTE(val);
        fs->wflag = 1;
        ++bc;
        r = move_window(fs, fs->fatbase + bc / ss);
        if (r != FR_OK) {
            return r;
        }
        p = fs->win + bc % ss;
        *p = (c & 1) ? BYTE(val >> 4) : BYTE((*p & 0xF0) | (val >> 8 & 0x0F));
        fs->wflag = 1;
        return FR_OK;
    }
    case FS_FAT16:
        r = move_window(fs, fs->fatbase + c / (ss / 2));
        if (r != FR_OK) {
            return r;
        }
        st16(fs->win + c * 2 % ss, WORD(val));
        fs->wflag = 1;
        return FR_OK;
    case FS_FAT32:
    case FS_EXFAT: {
        r = move_window(fs, fs->fatbase + c / (ss / 4));
        if (r != FR_OK) {
            return r;
        }
        BYTE* p = fs->win + c * 4 % ss;
        if (fs->fs_type == FS_FAT32) {
            val = (val & 0x0FFFFFFF) | (ld32(p) & 0xF0000000);
        }
        st32(p, val);
        fs->wflag = 1;
        return FR_OK;
    }
    default:
        return FR_INT_ERR;
    }
}

DWORD eoc_mark(FATFS* fs) {
    switch (fs->fs_type) {
    case FS_FAT12:
        return 0xFFF;
    case FS_FAT16:
        return 0xFFFF;
    case FS_FAT32:
        return 0x0FFFFFFF;
    default:
        return 0xFFFFFFFF;
    }
}

bool is_eoc(FATFS* fs, DWORD v) {
    switch (fs->fs_type) {
    case FS_FAT12:
        return v >= 0xFF8;
    case FS_FAT16:
        return v >= 0xFFF8;
    case FS_FAT32:
        return v >= 0x0FFFFFF8;
    default:
        return v == 0xFFFFFFFF;
    }
}

// Next cluster of a chain: *next = 0 at the end of the chain.
FRESULT fat_next(FATFS* fs, DWORD c, DWORD* next) {
    DWORD v;
    FRESULT r = get_fat(fs, c, &v);
    if (r != FR_OK) {
        return r;
    }
    if (is_eoc(fs, v)) {
        *next = 0;
        return FR_OK;
    }
    if (!valid_clust(fs, v)) {
        return FR_INT_ERR; // free, reserved or bad cluster inside a chain
    }
    *next = v;
    return FR_OK;
}

// Next cluster of an object; `more` tells whether the object has data past this cluster (used for
// objects without FAT chain, whose extent is their size).
FRESULT obj_next(FFOBJID* obj, DWORD c, bool more, DWORD* next) {
    FATFS* fs = obj->fs;
    if (obj->stat & kStatNoChain) {
        if (!more) {
            *next = 0;
            return FR_OK;
        }
        if (!valid_clust(fs, c + 1)) {
            return FR_INT_ERR;
        }
        *next = c + 1;
        return FR_OK;
    }
    return fat_next(fs, c, next);
}

FRESULT bitmap_get(FATFS* fs, DWORD c, bool* used) {
    DWORD b = c - 2;
    WORD ss = sector_size(fs);
    FRESULT r = move_window(fs, fs->bitbase + b / 8 / ss);
    if (r != FR_OK) {
        return r;
    }
    *used = (fs->win[b / 8 % ss] >> (b % 8)) & 1;
    return FR_OK;
}

// Sets or clears `n` bits from cluster c. With `check`, every bit must hold the opposite value.
FRESULT bitmap_set(FATFS* fs, DWORD c, DWORD n, bool set, bool check) {
    if (!valid_clust(fs, c) || n > fs->n_fatent - c) {
        return FR_INT_ERR;
    }
    WORD ss = sector_size(fs);
    DWORD b = c - 2;
    while (n) {
        FRESULT r = move_window(fs, fs->bitbase + b / 8 / ss);
        if (r != FR_OK) {
            return r;
        }
        BYTE* p = fs->win + b / 8 % ss;
        BYTE m = BYTE(1u << (b % 8));
        if (check && bool(*p & m) == set) {
            return FR_INT_ERR;
        }
        *p = set ? BYTE(*p | m) : BYTE(*p & ~m);
        fs->wflag = 1;
        ++b;
        --n;
    }
    return FR_OK;
}

// Finds a free cluster at or after `start` (wrapping). *found = 0 when the volume is full.
FRESULT find_free(FATFS* fs, DWORD start, DWORD* found) {
    DWORD n = fs->n_fatent - 2;
    if (!valid_clust(fs, start)) {
        start = 2;
    }
    DWORD c = start;
    WORD ss = sector_size(fs);
    for (DWORD i = 0; i < n;) {
        if (fs->fs_type == FS_EXFAT) {
            DWORD b = c - 2;
            FRESULT r = move_window(fs, fs->bitbase + b / 8 / ss);
            if (r != FR_OK) {
                return r;
            }
            BYTE v = fs->win[b / 8 % ss];
            if (v == 0xFF && b % 8 == 0) {
                DWORD step = 8;
                if (step > fs->n_fatent - c) {
                    step = fs->n_fatent - c;
                }
                c += step;
                i += step;
            } else {
                if (!((v >> (b % 8)) & 1)) {
                    *found = c;
                    return FR_OK;
                }
                ++c;
                ++i;
            }
        } else {
            DWORD v;
            FRESULT r = get_fat(fs, c, &v);
            if (r != FR_OK) {
                return r;
            }
            if (v == 0) {
                *found = c;
                return FR_OK;
            }
            ++c;
            ++i;
        }
        if (c >= fs->n_fatent) {
            c = 2;
        }
    }
    *found = 0;
    return FR_OK;
}

void note_alloc(FATFS* fs, long delta) {
    if (fs->free_clst <= fs->n_fatent - 2) {
        fs->free_clst = DWORD(long(fs->free_clst) + delta);
        if (fs->free_clst > fs->n_fatent - 2) {
            fs->free_clst = 0xFFFFFFFF;
            fs->free_exact = 0;
        }
    }
    fs->fsi_flag |= 0x01;
}

// Appends a cluster to an object whose last cluster is `last` (0: the object has none yet).
// *nc = 0 when the volume is full.
FRESULT create_chain(FFOBJID* obj, DWORD last, DWORD* nc) {
    FATFS* fs = obj->fs;
    *nc = 0;
    if (fs->free_exact && fs->free_clst == 0) {
        return FR_OK;
    }
    DWORD c = 0;
    FRESULT r;
    if (last) {
        // Prefer the cluster right after the last one.
        DWORD want = last + 1;
        if (valid_clust(fs, want)) {
            bool used = true;
            if (fs->fs_type == FS_EXFAT) {
                r = bitmap_get(fs, want, &used);
            } else {
                DWORD v;
                r = get_fat(fs, want, &v);
                used = v != 0;
            }
            if (r != FR_OK) {
                return r;
            }
            if (!used) {
                c = want;
            }
        }
    }
    if (!c) {
        DWORD start = last ? last + 1 : fs->last_clst + 1;
        r = find_free(fs, start, &c);
        if (r != FR_OK) {
            return r;
        }
        if (!c) {
            fs->free_clst = 0;
            fs->free_exact = 1;
            return FR_OK;
        }
    }
    if (fs->fs_type == FS_EXFAT) {
        r = bitmap_set(fs, c, 1, true, true);
        if (r != FR_OK) {
            return r;
        }
        if (!last) {
            obj->stat |= kStatNoChain;
        } else if (obj->stat & kStatNoChain) {
            if (c != last + 1) {
                // The object stops being contiguous: write the chain of its clusters so far.
                for (DWORD k = obj->sclust; k < last; ++k) {
                    r = put_fat(fs, k, k + 1);
                    if (r != FR_OK) {
                        return r;
                    }
                }
                r = put_fat(fs, last, c);
                if (r == FR_OK) {
                    r = put_fat(fs, c, eoc_mark(fs));
                }
                if (r != FR_OK) {
                    return r;
                }
                obj->stat &= BYTE(~kStatNoChain);
            }
        } else {
            r = put_fat(fs, last, c);
            if (r == FR_OK) {
                r = put_fat(fs, c, eoc_mark(fs));
            }
            if (r != FR_OK) {
                return r;
            }
        }
    } else {
        r = put_fat(fs, c, eoc_mark(fs));
        if (r == FR_OK && last) {
            r = put_fat(fs, last, c);
        }
        if (r != FR_OK) {
            return r;
        }
    }
    fs->last_clst = c;
    note_alloc(fs, -1);
    *nc = c;
    return FR_OK;
}

// Frees the clusters of an object from cluster c to its end. `prev` (0: none) becomes the new
// last cluster. For objects without FAT chain, obj->objsize must still be the old size.
FRESULT remove_chain(FFOBJID* obj, DWORD c, DWORD prev) {
    FATFS* fs = obj->fs;
    FRESULT r;
    if (!valid_clust(fs, c)) {
        return FR_INT_ERR;
    }
    if (prev && !(fs->fs_type == FS_EXFAT && (obj->stat & kStatNoChain))) {
        r = put_fat(fs, prev, eoc_mark(fs));
        if (r != FR_OK) {
            return r;
        }
    }
    if (fs->fs_type == FS_EXFAT && (obj->stat & kStatNoChain)) {
        DWORD cb = clust_bytes(fs);
        QWORD total = (obj->objsize + cb - 1) / cb;
        if (total == 0) {
            total = 1;
        }
        QWORD end = QWORD(obj->sclust) + total; // one past the last cluster
        if (c < obj->sclust || end > fs->n_fatent || c >= end) {
            return FR_INT_ERR;
        }
        r = bitmap_set(fs, c, DWORD(end - c), false, false);
        if (r != FR_OK) {
            return r;
        }
        note_alloc(fs, long(end - c));
        return FR_OK;
    }
    DWORD freed = 0;
    for (DWORD guard = 0; guard < fs->n_fatent; ++guard) {
        DWORD v;
        r = get_fat(fs, c, &v);
        if (r != FR_OK) {
            break;
        }
        if (v == 0) {
            r = FR_INT_ERR; // a free cluster inside a chain
            break;
        }
        if (fs->fs_type == FS_EXFAT) {
            r = bitmap_set(fs, c, 1, false, false);
        } else {
            r = put_fat(fs, c, 0);
        }
        if (r != FR_OK) {
            break;
        }
        ++freed;
        if (is_eoc(fs, v)) {
            r = FR_OK;
            break;
        }
        if (!valid_clust(fs, v)) {
            r = FR_INT_ERR;
            break;
        }
        c = v;
        r = FR_INT_ERR; // stays an error if the guard runs out (a loop)
    }
    note_alloc(fs, long(freed));
    return r;
}

// Writes zeros over the sectors of cluster c (directory clusters).
FRESULT clear_cluster(FATFS* fs, DWORD c) {
    FRESULT r = sync_window(fs);
    if (r != FR_OK) {
        return r;
    }
    std::memset(fs->win, 0, sizeof(fs->win));
    LBA_t s = clst2sect(fs, c);
    for (UINT i = 0; i < fs->csize; ++i) {
        if (disk_write(fs->pdrv, fs->win, s + i, 1) != RES_OK) {
            fs->winsect = kNoSector;
            return FR_DISK_ERR;
        }
    }
    fs->winsect = s + fs->csize - 1;
    return FR_OK;
}

FRESULT count_free(FATFS* fs) {
    DWORD n = 0;
    WORD ss = sector_size(fs);
    if (fs->fs_type == FS_EXFAT) {
        DWORD bits = fs->n_fatent - 2;
        DWORD bytes = (bits + 7) / 8;
        for (DWORD i = 0; i < bytes; ++i) {
            if (i % ss == 0) {
                FRESULT r = move_window(fs, fs->bitbase + i / ss);
                if (r != FR_OK) {
                    return r;
                }
            }
            BYTE v = fs->win[i % ss];
            DWORD nb = (i == bytes - 1 && bits % 8) ? bits % 8 : 8;
            for (DWORD k = 0; k < nb; ++k) {
                if (!((v >> k) & 1)) {
                    ++n;
                }
            }
        }
    } else if (fs->fs_type == FS_FAT12) {
        for (DWORD c = 2; c < fs->n_fatent; ++c) {
            DWORD v;
            FRESULT r = get_fat(fs, c, &v);
            if (r != FR_OK) {
                return r;
            }
            n += v == 0;
        }
    } else {
        UINT esz = fs->fs_type == FS_FAT16 ? 2 : 4;
        for (DWORD c = 2; c < fs->n_fatent; ++c) {
            DWORD off = c * esz;
            if (c == 2 || off % ss == 0) {
                FRESULT r = move_window(fs, fs->fatbase + off / ss);
                if (r != FR_OK) {
                    return r;
                }
            }
            const BYTE* p = fs->win + off % ss;
            DWORD v = esz == 2 ? ld16(p) : (ld32(p) & 0x0FFFFFFF);
            n += v == 0;
        }
    }
    fs->free_clst = n;
    fs->free_exact = 1;
    return FR_OK;
}

// ---------------------------------------------------------------------------------------------
// Directory cursor. DIR::dptr is the entry index, DIR::sect the sector holding it (0 after the
// end).

bool is_fixed_root(const DIR* dp) {
    return dp->obj.sclust == 0;
}

DWORD dir_limit(const DIR* dp) {
    FATFS* fs = dp->obj.fs;
    if (is_fixed_root(dp)) {
        return fs->n_rootdir;
    }
    if (fs->fs_type == FS_EXFAT) {
        if (dp->obj.objsize) { // sub-directories: their data length
            FSIZE_t n = dp->obj.objsize / 32;
            return n > kMaxDirExfat / 32 ? kMaxDirExfat / 32 : DWORD(n);
        }
        return kMaxDirExfat / 32;
    }
    return kMaxDirFat / 32;
}

// Positions the cursor at entry idx. FR_NO_FILE when idx lies past the end of the directory.
FRESULT dir_sdi(DIR* dp, DWORD idx) {
    FATFS* fs = dp->obj.fs;
    WORD ss = sector_size(fs);
    dp->dptr = idx;
    dp->sect = 0;
    if (idx >= dir_limit(dp)) {
        return FR_NO_FILE;
    }
    if (is_fixed_root(dp)) {
        dp->clust = 0;
        dp->sect = fs->dirbase + idx / (ss / 32);
        return FR_OK;
    }
    DWORD per = clust_bytes(fs) / 32;
    DWORD c = dp->obj.sclust;
    if (!valid_clust(fs, c)) {
        return FR_INT_ERR;
    }
    for (DWORD k = idx / per; k; --k) {
        DWORD n;
        FRESULT r = obj_next(&dp->obj, c, true, &n);
        if (r != FR_OK) {
            return r;
        }
        if (!n) {
            return FR_NO_FILE;
        }
        c = n;
    }
    dp->clust = c;
    dp->sect = clst2sect(fs, c) + (idx % per) / (ss / 32);
    return FR_OK;
}

FRESULT xdir_update_size(DIR* dp);

// Moves to the next entry; with `stretch`, a directory whose chain ends gets a new cluster.
// FR_NO_FILE at the end (without stretch), FR_DENIED when the directory cannot grow.
FRESULT dir_next(DIR* dp, bool stretch) {
    FATFS* fs = dp->obj.fs;
    WORD ss = sector_size(fs);
    if (!dp->sect) {
        return FR_NO_FILE;
    }
    DWORD idx = dp->dptr + 1;
    DWORD limit = is_fixed_root(dp)         ? fs->n_rootdir
                  : fs->fs_type == FS_EXFAT ? kMaxDirExfat / 32
                                            : kMaxDirFat / 32;
    if (idx >= limit) {
        dp->sect = 0;
        return stretch ? FR_DENIED : FR_NO_FILE;
    }
    if (idx % (ss / 32) == 0) {
        if (is_fixed_root(dp)) {
            dp->sect++;
        } else {
            DWORD per = clust_bytes(fs) / 32;
            if (idx % per == 0) {
                bool more = true;
                if (fs->fs_type == FS_EXFAT && dp->obj.objsize) {
                    more = FSIZE_t(idx) * 32 < dp->obj.objsize;
                }
                DWORD n = 0;
                FRESULT r = FR_OK;
                if (more || !(dp->obj.stat & kStatNoChain)) {
                    r = obj_next(&dp->obj, dp->clust, more, &n);
                }
                if (r != FR_OK) {
                    return r;
                }
                if (fs->fs_type == FS_EXFAT && dp->obj.objsize && !more) {
                    n = 0; // data length reached
                }
                if (!n) {
                    if (!stretch) {
                        dp->sect = 0;
                        return FR_NO_FILE;
                    }
                    r = create_chain(&dp->obj, dp->clust, &n);
                    if (r != FR_OK) {
                        return r;
                    }
                    if (!n) {
                        return FR_DENIED; // volume full
                    }
                    r = clear_cluster(fs, n);
                    if (r != FR_OK) {
                        return r;
                    }
                    if (fs->fs_type == FS_EXFAT && dp->obj.objsize) {
                        dp->obj.objsize += clust_bytes(fs);
                        dp->obj.vdl = dp->obj.objsize;
                        r = xdir_update_size(dp);
                        if (r != FR_OK) {
                            return r;
                        }
                    }
                }
                dp->clust = n;
                dp->sect = clst2sect(fs, n);
            } else {
                dp->sect++;
            }
        }
    }
    dp->dptr = idx;
    return FR_OK;
}

// The 32 bytes of the current entry, in the window.
FRESULT dir_entry(DIR* dp, BYTE** e) {
    FATFS* fs = dp->obj.fs;
    FRESULT r = move_window(fs, dp->sect);
    if (r != FR_OK) {
        return r;
    }
    *e = fs->win + (dp->dptr % (sector_size(fs) / 32)) * 32;
    return FR_OK;
}

// ---------------------------------------------------------------------------------------------
// Directory items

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

BYTE sfn_sum(const BYTE* sfn) {
    BYTE s = 0;
    for (int i = 0; i < 11; ++i) {
        s = BYTE(((s & 1) << 7) + (s >> 1) + sfn[i]);
    }
    return s;
}

// Short name (with case flags) as UTF-16 text.
UINT sfn_text(const BYTE* e, WCHAR* out) {
    UINT n = 0;
    BYTE nt = e[12];
    for (int i = 0; i < 8; ++i) {
        BYTE c = e[i];
        if (c == ' ') {
            break;
        }
        if (i == 0 && c == 0x05) {
            c = 0xE5;
        }
        WCHAR w = oem_to_uni(c);
        if ((nt & 0x08) && w >= 'A' && w <= 'Z') {
            w = WCHAR(w + 0x20);
        }
        out[n++] = w;
    }
    if (e[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && e[i] != ' '; ++i) {
            WCHAR w = oem_to_uni(e[i]);
            if ((nt & 0x10) && w >= 'A' && w <= 'Z') {
                w = WCHAR(w + 0x20);
            }
            out[n++] = w;
        }
    }
    return n;
}

bool same_name(const WCHAR* a, UINT na, const WCHAR* b, UINT nb) {
    if (na != nb) {
        return false;
    }
    for (UINT i = 0; i < na; ++i) {
        if (a[i] != b[i] && upcase(a[i]) != upcase(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr int kLfnOfs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Validates a FAT short entry as an item and fills it.
FRESULT fat_item(DIR* dp, const BYTE* e, Item* it) {
    FATFS* fs = dp->obj.fs;
    it->attr = e[11] & 0x3F;
    it->sclust = ld16(e + 26) | (fs->fs_type == FS_FAT32 ? DWORD(ld16(e + 20)) << 16 : 0);
    it->size = ld32(e + 28);
    it->vdl = it->size;
    it->stamp = ld32(e + 22);
    it->xflags = 0;
    std::memcpy(it->sfn, e, 11);
    it->sfn[11] = e[12];
    it->sect = dp->sect;
    it->ofs = (dp->dptr % (sector_size(fs) / 32)) * 32;
    it->last = dp->dptr;
    if (it->attr & AM_DIR) {
        if (!valid_clust(fs, it->sclust)) {
            return FR_INT_ERR;
        }
        it->size = 0;
        it->vdl = 0;
    } else if (it->sclust || it->size) {
        if (!valid_clust(fs, it->sclust)) {
            return FR_INT_ERR;
        }
        QWORD need = (it->size + clust_bytes(fs) - 1) / clust_bytes(fs);
        if (need > fs->n_fatent - 2) {
            return FR_INT_ERR;
        }
    }
    return FR_OK;
}

// Loads the exFAT entry set starting at the cursor (a file entry) into fs->dirbuf and checks it.
// The cursor ends on the last entry of the set.
FRESULT xload_set(DIR* dp, Item* it) {
    FATFS* fs = dp->obj.fs;
    BYTE* e;
    FRESULT r = dir_entry(dp, &e);
    if (r != FR_OK) {
        return r;
    }
    UINT sc = e[1];
    if (sc < 2 || sc > 18) {
        return FR_INT_ERR;
    }
    std::memcpy(fs->dirbuf, e, 32);
    for (UINT i = 1; i <= sc; ++i) {
        r = dir_next(dp, false);
        if (r == FR_NO_FILE) {
            return FR_INT_ERR;
        }
        if (r != FR_OK) {
            return r;
        }
        r = dir_entry(dp, &e);
        if (r != FR_OK) {
            return r;
        }
        std::memcpy(fs->dirbuf + i * 32, e, 32);
    }
    const BYTE* d = fs->dirbuf;
    if (d[32] != 0xC0) {
        return FR_INT_ERR;
    }
    UINT nlen = d[32 + 3];
    if (nlen == 0 || sc < 1 + (nlen + 14) / 15) {
        return FR_INT_ERR;
    }
    for (UINT i = 0; i < (nlen + 14) / 15; ++i) {
        if (d[(2 + i) * 32] != 0xC1) {
            return FR_INT_ERR;
        }
    }
    for (UINT i = 2 + (nlen + 14) / 15; i <= sc; ++i) {
        if ((d[i * 32] & 0xC0) != 0xC0) { // further secondaries must be in-use secondaries
            return FR_INT_ERR;
        }
    }
    if (xset_checksum(d, sc + 1) != ld16(d + 2)) {
        return FR_INT_ERR;
    }
    // Name
    for (UINT i = 0; i < nlen; ++i) {
        fs->itembuf[i] = ld16(d + (2 + i / 15) * 32 + 2 + (i % 15) * 2);
    }
    fs->itemlen = WORD(nlen);
    // Object
    it->attr = BYTE(ld16(d + 4) & 0x37);
    it->xflags = d[32 + 1];
    it->vdl = ld64(d + 32 + 8);
    it->sclust = ld32(d + 32 + 20);
    it->size = ld64(d + 32 + 24);
    it->stamp = ld32(d + 12);
    it->nent = BYTE(sc + 1);
    it->last = dp->dptr;
    it->lfn = true;
    if (it->vdl > it->size) {
        return FR_INT_ERR;
    }
    if (it->size) {
        if (!valid_clust(fs, it->sclust)) {
            return FR_INT_ERR;
        }
        QWORD n = (it->size + clust_bytes(fs) - 1) / clust_bytes(fs);
        if (n > fs->n_fatent - 2) {
            return FR_INT_ERR;
        }
        if ((it->xflags & 0x02) && it->sclust + n > fs->n_fatent) {
            return FR_INT_ERR;
        }
    } else if (it->sclust && !valid_clust(fs, it->sclust)) {
        return FR_INT_ERR;
    }
    if (it->attr & AM_DIR) {
        if (it->size == 0 || it->size > kMaxDirExfat || !valid_clust(fs, it->sclust)) {
            return FR_INT_ERR;
        }
    }
    return FR_OK;
}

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

void reg_track_free(Reg* reg, DWORD idx, bool is_free) {
    if (!reg || reg->have_free) {
        return;
    }
    if (is_free) {
        if (reg->run_len == 0) {
            reg->run_start = idx;
        }
        if (++reg->run_len >= reg->need) {
            reg->free_idx = reg->run_start;
            reg->have_free = true;
        }
    } else {
        reg->run_len = 0;
    }
}

// The scan reached the directory's end marker at `idx` (all entries from there are free) or,
// with idx 0xFFFFFFFF, the end of its chain: a free run reaching that far will do.
void reg_at_end(Reg* reg, DWORD idx) {
    if (!reg || reg->have_free) {
        return;
    }
    if (reg->run_len) {
        reg->free_idx = reg->run_start;
        reg->have_free = true;
    } else if (idx != 0xFFFFFFFF) {
        reg->free_idx = idx;
        reg->have_free = true;
    }
}

void reg_track_sfn(Reg* reg, const BYTE* e) {
    if (!reg || reg->base_len == 0 || std::memcmp(e + 8, reg->ext, 3) != 0) {
        return;
    }
    // e: BASE~N padded with spaces
    int tilde = -1;
    for (int i = 7; i >= 0; --i) {
        if (e[i] == '~') {
            tilde = i;
            break;
        }
    }
    if (tilde < 0) {
        return;
    }
    DWORD n = 0;
    int digits = 0;
    int i = tilde + 1;
    for (; i < 8 && e[i] >= '0' && e[i] <= '9'; ++i) {
        n = n * 10 + (e[i] - '0');
        ++digits;
    }
    for (; i < 8; ++i) {
        if (e[i] != ' ') {
            return;
        }
    }
    if (!digits || n >= 1024) {
        return;
    }
    UINT keep = reg->base_len;
    if (keep > UINT(7 - digits)) {
        keep = UINT(7 - digits);
    }
    if (UINT(tilde) != keep || std::memcmp(e, reg->base, keep) != 0) {
        return;
    }
    reg->used[n / 8] |= BYTE(1u << (n % 8));
}

// Reads the next item at or after the cursor. On success the cursor rests on the item's last entry
// and its name is in fs->itembuf. FR_NO_FILE at the end. With `key`, sets of another hash are
// skipped without being read (exFAT), and free entries and short names are tracked into `reg`.
FRESULT dir_read(DIR* dp, Item* it, const WORD* key_hash, Reg* reg) {
    FATFS* fs = dp->obj.fs;
    FRESULT r;
    if (fs->fs_type == FS_EXFAT) {
        for (;;) {
            if (!dp->sect) {
                return FR_NO_FILE;
            }
            BYTE* e;
            r = dir_entry(dp, &e);
            if (r != FR_OK) {
                return r;
            }
            BYTE t = e[0];
            if (t == 0) {
                reg_at_end(reg, dp->dptr);
                dp->sect = 0;
                return FR_NO_FILE;
            }
            reg_track_free(reg, dp->dptr, !(t & 0x80));
            if (t == 0x85) {
                it->blk = dp->dptr;
                if (key_hash) {
                    UINT sc = e[1];
                    // Peek at the stream entry for the hash.
                    DIR peek = *dp;
                    r = dir_next(&peek, false);
                    if (r == FR_OK) {
                        BYTE* s;
                        r = dir_entry(&peek, &s);
                        if (r != FR_OK) {
                            return r;
                        }
                        if (s[0] == 0xC0 && ld16(s + 4) != *key_hash && sc >= 2 && sc <= 18) {
                            // Not our name: step over the set.
                            *dp = peek;
                            bool ended = false;
                            for (UINT i = 1; i < sc; ++i) {
                                r = dir_next(dp, false);
                                if (r == FR_NO_FILE) {
                                    ended = true;
                                    break;
                                }
                                if (r != FR_OK) {
                                    return r;
                                }
                            }
                            if (ended) {
                                return FR_INT_ERR;
                            }
                            r = dir_next(dp, false);
                            if (r != FR_OK && r != FR_NO_FILE) {
                                return r;
                            }
                            continue;
                        }
                    } else if (r != FR_NO_FILE) {
                        return r;
                    }
                }
                r = xload_set(dp, it);
                if (r != FR_OK) {
                    return r;
                }
                return FR_OK;
            }
            r = dir_next(dp, false);
            if (r == FR_NO_FILE) {
                reg_at_end(reg, 0xFFFFFFFF);
                return FR_NO_FILE;
            }
            if (r != FR_OK) {
                return r;
            }
        }
    }
    // FAT
    BYTE ord = 0xFF;
    BYTE sum = 0;
    UINT lfn_len = 0;
    for (;;) {
        if (!dp->sect) {
            return FR_NO_FILE;
        }
        BYTE* e;
        r = dir_entry(dp, &e);
        if (r != FR_OK) {
            return r;
        }
        BYTE c = e[0];
        if (c == 0) {
            reg_at_end(reg, dp->dptr);
            dp->sect = 0;
            return FR_NO_FILE;
        }
        BYTE a = e[11] & 0x3F;
        reg_track_free(reg, dp->dptr, c == 0xE5);
        bool dot = c == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '));
        if (c == 0xE5 || (a != kAttrLfn && ((a & kAttrVol) || dot))) {
            ord = 0xFF; // deleted entries, volume labels and the dot entries name no item
        } else if (a == kAttrLfn) {
            BYTE n = c & 0x3F;
            if (c & 0x40) {
                if (n >= 1 && n <= 20 && e[12] == 0 && ld16(e + 26) == 0) {
                    ord = n;
                    sum = e[13];
                    it->blk = dp->dptr;
                    lfn_len = n * 13u;
                    for (int k = 0; k < 13; ++k) {
                        WCHAR w = ld16(e + kLfnOfs[k]);
                        if (w == 0) {
                            lfn_len = (n - 1) * 13u + k;
                            break;
                        }
                        if ((n - 1) * 13u + k < FF_MAX_LFN) {
                            fs->itembuf[(n - 1) * 13 + k] = w;
                        }
                    }
                    if (lfn_len > FF_MAX_LFN || lfn_len == 0) {
                        ord = 0xFF;
                    }
                } else {
                    ord = 0xFF;
                }
            } else if (ord != 0xFF && n == ord - 1 && e[13] == sum && n >= 1) {
                ord = n;
                for (int k = 0; k < 13; ++k) {
                    UINT pos = (n - 1) * 13u + k;
                    WCHAR w = ld16(e + kLfnOfs[k]);
                    if (pos < lfn_len) {
                        if (w == 0) {
                            ord = 0xFF; // terminator inside the name
                            break;
                        }
                        fs->itembuf[pos] = w;
                    }
                }
            } else {
                ord = 0xFF;
            }
        } else {
            reg_track_sfn(reg, e);
            bool lfn_ok = ord == 1 && sfn_sum(e) == sum;
            if (!lfn_ok) {
                it->blk = dp->dptr;
            }
            r = fat_item(dp, e, it);
            if (r != FR_OK) {
                return r;
            }
            it->lfn = lfn_ok;
            it->nent = BYTE(dp->dptr - it->blk + 1);
            if (lfn_ok) {
                fs->itemlen = WORD(lfn_len);
            } else {
                fs->itemlen = WORD(sfn_text(e, fs->itembuf));
            }
            return FR_OK;
        }
        r = dir_next(dp, false);
        if (r == FR_NO_FILE) {
            reg_at_end(reg, 0xFFFFFFFF);
            return FR_NO_FILE;
        }
        if (r != FR_OK) {
            return r;
        }
    }
}

// Finds the name in fs->lfnbuf in the directory. The cursor rests on the item when found.
FRESULT dir_find(DIR* dp, Item* it, Reg* reg) {
    FATFS* fs = dp->obj.fs;
    FRESULT r = dir_sdi(dp, 0);
    if (r == FR_NO_FILE) {
        return FR_INT_ERR;
    }
    if (r != FR_OK) {
        return r;
    }
    WORD hash = 0;
    if (fs->fs_type == FS_EXFAT) {
        hash = xname_hash(fs->lfnbuf, fs->lfnlen);
    }
    for (;;) {
        r = dir_read(dp, it, fs->fs_type == FS_EXFAT ? &hash : nullptr, reg);
        if (r != FR_OK) {
            return r;
        }
        if (same_name(fs->itembuf, fs->itemlen, fs->lfnbuf, fs->lfnlen)) {
            return FR_OK;
        }
        if (fs->fs_type != FS_EXFAT && it->lfn) {
            // The short name of an item with a long name matches too (sfn_text reads the case
            // byte at [12]; it->sfn keeps it at [11]).
            BYTE tmp[13];
            std::memcpy(tmp, it->sfn, 11);
            tmp[11] = 0;
            tmp[12] = 0;
            WCHAR s[13];
            UINT n = sfn_text(tmp, s);
            if (same_name(s, n, fs->lfnbuf, fs->lfnlen)) {
                return FR_OK;
            }
        }
        r = dir_next(dp, false);
        if (r == FR_NO_FILE) {
            reg_at_end(reg, 0xFFFFFFFF);
            return FR_NO_FILE;
        }
        if (r != FR_OK) {
            return r;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Names

bool lfn_char_ok(DWORD c) {
    if (c < 0x20) {
        return false;
    }
    switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|':
    case 0x7F:
        return false;
    default:
        return true;
    }
}

// Parses the next path component into fs->lfnbuf. *last tells whether it was the final one.
FRESULT create_name(FATFS* fs, const TCHAR** path, bool* last) {
    const TCHAR* p = *path;
    UINT n = 0;
    while (*p && *p != '/' && *p != '\\') {
        DWORD c = utf8_decode(&p);
        if (c == 0xFFFFFFFF || !lfn_char_ok(c)) {
            return FR_INVALID_NAME;
        }
        if (c >= 0x10000) {
            if (n + 2 > FF_MAX_LFN) {
                return FR_INVALID_NAME;
            }
            c -= 0x10000;
            fs->lfnbuf[n++] = WCHAR(0xD800 + (c >> 10));
            fs->lfnbuf[n++] = WCHAR(0xDC00 + (c & 0x3FF));
        } else {
            if (n + 1 > FF_MAX_LFN) {
                return FR_INVALID_NAME;
            }
            fs->lfnbuf[n++] = WCHAR(c);
        }
    }
    while (*p == '/' || *p == '\\') {
        ++p;
    }
    *last = *p == 0;
    *path = p;
    while (n && (fs->lfnbuf[n - 1] == ' ' || fs->lfnbuf[n - 1] == '.')) {
        --n;
    }
    if (!n) {
        return FR_INVALID_NAME;
    }
    fs->lfnbuf[n] = 0;
    fs->lfnlen = WORD(n);
    return FR_OK;
}

bool sfn_char_ok(WCHAR c) {
    if (c >= 'A' && c <= 'Z') {
        return true;
    }
    if (c >= 'a' && c <= 'z') {
        return true;
    }
    if (c >= '0' && c <= '9') {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '-':
    case '@':
    case '^':
    case '_':
    case '`':
    case '{':
    case '}':
    case '~':
        return true;
    default:
        return false;
    }
}

// Makes the short name of the name in fs->lfnbuf. When the name is not a plain 8.3 name, *need_lfn
// is set and the base and extension for a numbered name are left in reg.
void make_sfn(FATFS* fs, BYTE* sfn, BYTE* nt, bool* need_lfn, Reg* reg) {
    const WCHAR* nm = fs->lfnbuf;
    UINT len = fs->lfnlen;
    std::memset(sfn, ' ', 11);
    *nt = 0;
    int dot = -1;
    for (int i = int(len) - 1; i >= 0; --i) {
        if (nm[i] == '.') {
            dot = i;
            break;
        }
    }
    // Plain 8.3?
    bool plain = dot != 0;
    UINT blen = dot < 0 ? len : UINT(dot);
    UINT elen = dot < 0 ? 0 : len - dot - 1;
    if (blen == 0 || blen > 8 || elen > 3 || (dot >= 0 && elen == 0)) {
        plain = false;
    }
    int bcase = 0; // bit0 lower seen, bit1 upper seen
    int ecase = 0;
    for (UINT i = 0; plain && i < len; ++i) {
        if (int(i) == dot) {
            continue;
        }
        WCHAR c = nm[i];
        if (!sfn_char_ok(c)) {
            plain = false;
            break;
        }
        int& cs = (dot >= 0 && int(i) > dot) ? ecase : bcase;
        if (c >= 'a' && c <= 'z') {
            cs |= 1;
        } else if (c >= 'A' && c <= 'Z') {
            cs |= 2;
        }
    }
    if (plain && bcase != 3 && ecase != 3) {
        for (UINT i = 0; i < blen; ++i) {
            sfn[i] = BYTE(upcase(nm[i]));
        }
        for (UINT i = 0; i < elen; ++i) {
            sfn[8 + i] = BYTE(upcase(nm[dot + 1 + i]));
        }
        *nt = BYTE((bcase == 1 ? 0x08 : 0) | (ecase == 1 ? 0x10 : 0));
        *need_lfn = false;
        return;
    }
    *need_lfn = true;
    // Base for a numbered name: legal characters upper-cased, others '_', spaces and dots dropped.
    UINT start = 0;
    while (start < len && (nm[start] == '.' || nm[start] == ' ')) {
        ++start;
    }
    int edot = (dot > int(start)) ? dot : -1;
    UINT bl = 0;
    UINT bend = edot >= 0 ? UINT(edot) : len;
    for (UINT i = start; i < bend && bl < 8; ++i) {
        WCHAR c = nm[i];
        if (c == ' ' || c == '.') {
            continue;
        }
        reg->base[bl++] = sfn_char_ok(c) ? BYTE(upcase(c)) : '_';
    }
    if (bl == 0) {
        reg->base[bl++] = '_';
    }
    reg->base_len = bl;
    std::memset(reg->ext, ' ', 3);
    if (edot >= 0) {
        UINT el = 0;
        for (UINT i = UINT(edot) + 1; i < len && el < 3; ++i) {
            WCHAR c = nm[i];
            if (c == ' ') {
                continue;
            }
            reg->ext[el++] = sfn_char_ok(c) ? BYTE(upcase(c)) : '_';
        }
    }
}

void numbered_sfn(const Reg* reg, DWORD n, BYTE* sfn) {
    char digits[12];
    int nd = 0;
    for (DWORD v = n; v; v /= 10) {
        digits[nd++] = char('0' + v % 10);
    }
    std::memset(sfn, ' ', 11);
    UINT keep = reg->base_len;
    if (keep > UINT(7 - nd)) {
        keep = UINT(7 - nd);
    }
    std::memcpy(sfn, reg->base, keep);
    sfn[keep] = '~';
    for (int i = 0; i < nd; ++i) {
        sfn[keep + 1 + i] = BYTE(digits[nd - 1 - i]);
    }
    std::memcpy(sfn + 8, reg->ext, 3);
}

// ---------------------------------------------------------------------------------------------
// Path walk

// The directory a path component is looked up in: the volume root.
void dir_root(FATFS* fs, DIR* dp) {
    std::memset(dp, 0, sizeof(*dp));
    dp->obj.fs = fs;
    dp->obj.id = fs->id;
    dp->obj.attr = AM_DIR;
    dp->obj.sclust = (fs->fs_type == FS_FAT32 || fs->fs_type == FS_EXFAT) ? DWORD(fs->dirbase) : 0;
    dp->blk_ofs = 0xFFFFFFFF;
}

// Makes dp the sub-directory `it` found in dp.
void dir_enter(DIR* dp, const Item* it) {
    FATFS* fs = dp->obj.fs;
    DWORD pscl = dp->obj.sclust;
    FSIZE_t psize = dp->obj.objsize;
    BYTE pstat = dp->obj.stat;
    dp->obj.c_scl = pscl;
    dp->obj.c_size = DWORD(psize);
    dp->obj.c_stat = pstat;
    dp->obj.c_ofs = it->blk;
    dp->obj.sclust = it->sclust;
    dp->obj.attr = it->attr;
    if (fs->fs_type == FS_EXFAT) {
        dp->obj.stat = (it->xflags & 0x02) ? kStatNoChain : 0;
        dp->obj.objsize = it->size;
        dp->obj.vdl = it->vdl;
    } else {
        dp->obj.stat = 0;
        dp->obj.objsize = 0;
    }
}

// Walks the path. Leaves dp as the directory that holds the last component and `it` as the item
// found there. *root is set when the path names the root itself. FR_NO_FILE: the last component
// is missing (fs->lfnbuf holds it, `reg` has what is needed to create it); FR_NO_PATH: a
// directory on the way is missing. `forbid` (non-zero) is a directory cluster the walk may not
// pass through.
FRESULT follow_path(FATFS* fs, DIR* dp, const TCHAR* path, Item* it, bool* root, Reg* reg,
                    DWORD forbid = 0) {
    dir_root(fs, dp);
    *root = false;
    while (*path == '/' || *path == '\\') {
        ++path;
    }
    if (!*path) {
        *root = true;
        return FR_OK;
    }
    for (;;) {
        bool last;
        FRESULT r = create_name(fs, &path, &last);
        if (r != FR_OK) {
            return r;
        }
        if (reg && last) {
            std::memset(reg, 0, sizeof(*reg));
            reg->need = 1;
            if (fs->fs_type == FS_EXFAT) {
                reg->need = 2 + (fs->lfnlen + 14) / 15;
            } else {
                BYTE sfn[11];
                BYTE nt;
                bool need_lfn;
                make_sfn(fs, sfn, &nt, &need_lfn, reg);
                reg->need = need_lfn ? 1 + (fs->lfnlen + 12) / 13 : 1;
                if (!need_lfn) {
                    reg->base_len = 0;
                }
            }
        }
        r = dir_find(dp, it, last ? reg : nullptr);
        if (r == FR_NO_FILE) {
            return last ? FR_NO_FILE : FR_NO_PATH;
        }
        if (r != FR_OK) {
            return r;
        }
        if (last) {
            return FR_OK;
        }
        if (!(it->attr & AM_DIR)) {
            return FR_NO_PATH;
        }
        if (forbid && it->sclust == forbid) {
            return FR_INVALID_NAME;
        }
        dir_enter(dp, it);
    }
}

// ---------------------------------------------------------------------------------------------
// Creating and removing items

void put_lfn_entry(BYTE* e, const WCHAR* name, UINT len, BYTE ord, bool lastflag, BYTE sum) {
    e[0] = BYTE(ord | (lastflag ? 0x40 : 0));
    e[11] = kAttrLfn;
    e[12] = 0;
    e[13] = sum;
    st16(e + 26, 0);
    UINT base = (ord - 1) * 13u;
    for (int k = 0; k < 13; ++k) {
        UINT pos = base + k;
        WCHAR w = pos < len ? name[pos] : pos == len ? 0 : 0xFFFF;
        st16(e + kLfnOfs[k], w);
    }
}

// Walks the `n` entries from idx (stretching the directory) and checks they are free.
FRESULT dir_reserve(DIR* dp, DWORD idx, UINT n) {
    FRESULT r = dir_sdi(dp, idx);
    if (r == FR_NO_FILE) {
        // The run starts right after the chain's end: grow from the last entry.
        if (idx == 0) {
            return FR_INT_ERR;
        }
        r = dir_sdi(dp, idx - 1);
        if (r != FR_OK) {
            return r == FR_NO_FILE ? FR_INT_ERR : r;
        }
        r = dir_next(dp, true);
    }
    if (r != FR_OK) {
        return r;
    }
    bool exfat = dp->obj.fs->fs_type == FS_EXFAT;
    for (UINT i = 0; i < n; ++i) {
        if (i) {
            r = dir_next(dp, true);
            if (r != FR_OK) {
                return r;
            }
        }
        BYTE* e;
        r = dir_entry(dp, &e);
        if (r != FR_OK) {
            return r;
        }
        bool is_free = exfat ? !(e[0] & 0x80) : (e[0] == 0 || e[0] == 0xE5);
        if (!is_free) {
            return FR_INT_ERR;
        }
    }
    return dir_sdi(dp, idx);
}

// Writes `ne` entries from d at the cursor onwards; the cursor ends on the last one.
FRESULT xdir_store(DIR* dp, const BYTE* d, UINT ne) {
    for (UINT i = 0; i < ne; ++i) {
        FRESULT r;
        if (i) {
            r = dir_next(dp, false);
            if (r != FR_OK) {
                return r == FR_NO_FILE ? FR_INT_ERR : r;
            }
        }
        BYTE* e;
        r = dir_entry(dp, &e);
        if (r != FR_OK) {
            return r;
        }
        std::memcpy(e, d + i * 32, 32);
        dp->obj.fs->wflag = 1;
    }
    return FR_OK;
}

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

// Registers the name in fs->lfnbuf in dp (searched with `reg`). `it` describes the new item.
FRESULT dir_register(DIR* dp, Reg* reg, const NewItem* ni, Item* it) {
    FATFS* fs = dp->obj.fs;
    FRESULT r;
    if (!reg->have_free) {
        // The scan saw no free entry: the directory is full up to its chain end. Count its
        // entries; the new item goes right after them.
        DWORD n = 0;
        DIR t = *dp;
        r = dir_sdi(&t, 0);
        while (r == FR_OK) {
            ++n;
            r = dir_next(&t, false);
        }
        if (r != FR_NO_FILE) {
            return r;
        }
        if (is_fixed_root(dp)) {
            return FR_DENIED;
        }
        reg->free_idx = n;
    }
    r = dir_reserve(dp, reg->free_idx, reg->need);
    if (r != FR_OK) {
        return r;
    }
    if (fs->fs_type == FS_EXFAT) {
        UINT ne = reg->need;
        BYTE* d = fs->dirbuf;
        std::memset(d, 0, ne * 32);
        if (ni->x_meta) {
            std::memcpy(d, ni->x_meta, 64);
        } else {
            d[0] = 0x85;
            st16(d + 4, ni->attr);
            st32(d + 8, ni->crt);
            st32(d + 12, ni->mod);
            st32(d + 16, ni->mod);
            d[32] = 0xC0;
            d[32 + 1] = ni->xflags;
            st64(d + 32 + 8, ni->size);
            st32(d + 32 + 20, ni->sclust);
            st64(d + 32 + 24, ni->size);
        }
        d[1] = BYTE(ne - 1);
        d[32 + 3] = BYTE(fs->lfnlen);
        st16(d + 32 + 4, xname_hash(fs->lfnbuf, fs->lfnlen));
        for (UINT i = 0; i < (fs->lfnlen + 14u) / 15; ++i) {
            BYTE* ne_ = d + (2 + i) * 32;
            ne_[0] = 0xC1;
            ne_[1] = 0;
            for (UINT k = 0; k < 15; ++k) {
                UINT pos = i * 15 + k;
                st16(ne_ + 2 + k * 2, pos < fs->lfnlen ? fs->lfnbuf[pos] : 0);
            }
        }
        st16(d + 2, xset_checksum(d, ne));
        DWORD blk = dp->dptr;
        r = xdir_store(dp, d, ne);
        if (r != FR_OK) {
            return r;
        }
        it->blk = blk;
        it->last = dp->dptr;
        it->nent = BYTE(ne);
        it->attr = BYTE(ld16(d + 4) & 0x37);
        it->xflags = d[33];
        it->sclust = ld32(d + 52);
        it->size = ld64(d + 56);
        it->vdl = ld64(d + 40);
        it->stamp = ld32(d + 12);
        it->lfn = true;
        return FR_OK;
    }
    // FAT
    BYTE sfn[11];
    BYTE nt;
    bool need_lfn;
    Reg tmp = *reg;
    make_sfn(fs, sfn, &nt, &need_lfn, &tmp);
    if (need_lfn) {
        DWORD n = 1;
        while (n < 1024 && (reg->used[n / 8] >> (n % 8) & 1)) {
            ++n;
        }
        if (n < 1024) {
            numbered_sfn(reg, n, sfn);
        } else {
            // Every small number is taken: derive the base from a hash of the long name and
            // look it up until it is free.
            DWORD h = 0;
            for (UINT i = 0; i < fs->lfnlen; ++i) {
                h = h * 31 + fs->lfnbuf[i];
            }
            for (DWORD seq = 0;; ++seq) {
                if (seq > 4096) {
                    return FR_DENIED;
                }
                Reg hr = *reg;
                DWORD v = (h + seq * 0x9E3779B1u) & 0xFFFF;
                static const char hexd[] = "0123456789ABCDEF";
                hr.base_len = hr.base_len < 2 ? hr.base_len : 2;
                for (int k = 0; k < 4; ++k) {
                    hr.base[hr.base_len++] = BYTE(hexd[(v >> (12 - 4 * k)) & 15]);
                }
                numbered_sfn(&hr, 1, sfn);
                // Unique? Scan the directory for this short name.
                DIR s = *dp;
                r = dir_sdi(&s, 0);
                bool clash = false;
                while (r == FR_OK) {
                    BYTE* e;
                    r = dir_entry(&s, &e);
                    if (r != FR_OK) {
                        return r;
                    }
                    if (e[0] == 0) {
                        break;
                    }
                    if (e[0] != 0xE5 && (e[11] & 0x3F) != kAttrLfn &&
                        std::memcmp(e, sfn, 11) == 0) {
                        clash = true;
                        break;
                    }
                    r = dir_next(&s, false);
                }
                if (r != FR_OK && r != FR_NO_FILE) {
                    return r;
                }
                if (!clash) {
                    break;
                }
            }
            r = dir_sdi(dp, reg->free_idx);
            if (r != FR_OK) {
                return r;
            }
        }
        nt = 0;
    }
    BYTE sum = sfn_sum(sfn);
    UINT nl = reg->need - 1;
    DWORD blk = dp->dptr;
    for (UINT i = 0; i < reg->need; ++i) {
        if (i) {
            r = dir_next(dp, false);
            if (r != FR_OK) {
                return r == FR_NO_FILE ? FR_INT_ERR : r;
            }
        }
        BYTE* e;
        r = dir_entry(dp, &e);
        if (r != FR_OK) {
            return r;
        }
        if (i < nl) {
            BYTE ord = BYTE(nl - i);
            put_lfn_entry(e, fs->lfnbuf, fs->lfnlen, ord, i == 0, sum);
        } else {
            std::memset(e, 0, 32);
            if (ni->fat_meta) {
                std::memcpy(e + 11, ni->fat_meta, 21);
            } else {
                e[11] = ni->attr;
                st32(e + 14, ni->crt);
                st16(e + 18, WORD(ni->mod >> 16));
                st32(e + 22, ni->mod);
                st16(e + 26, WORD(ni->sclust));
                st16(e + 20, WORD(ni->sclust >> 16));
                st32(e + 28, DWORD(ni->size));
            }
            std::memcpy(e, sfn, 11);
            e[12] = nt;
        }
        fs->wflag = 1;
    }
    BYTE* e;
    r = dir_entry(dp, &e);
    if (r != FR_OK) {
        return r;
    }
    r = fat_item(dp, e, it);
    it->blk = blk;
    it->nent = BYTE(reg->need);
    it->lfn = need_lfn;
    return r;
}

// Marks the entries of the item as deleted. dp is the directory holding it.
FRESULT dir_remove(DIR* dp, const Item* it) {
    FATFS* fs = dp->obj.fs;
    FRESULT r = dir_sdi(dp, it->blk);
    if (r != FR_OK) {
        return r == FR_NO_FILE ? FR_INT_ERR : r;
    }
    for (DWORD i = it->blk; i <= it->last; ++i) {
        if (i != it->blk) {
            r = dir_next(dp, false);
            if (r != FR_OK) {
                return r == FR_NO_FILE ? FR_INT_ERR : r;
            }
        }
        BYTE* e;
        r = dir_entry(dp, &e);
        if (r != FR_OK) {
            return r;
        }
        if (fs->fs_type == FS_EXFAT) {
            e[0] &= 0x7F;
        } else {
            e[0] = 0xE5;
        }
        fs->wflag = 1;
    }
    return FR_OK;
}

// Rewrites the exFAT entry set of an object (its parent location is in obj->c_*): size, first
// cluster and flags, and with `touch` the modification time and the archive bit.
FRESULT xdir_update(FFOBJID* obj, bool touch) {
    FATFS* fs = obj->fs;
    DIR pd;
    std::memset(&pd, 0, sizeof(pd));
    pd.obj.fs = fs;
    pd.obj.sclust = obj->c_scl;
    pd.obj.objsize = obj->c_size;
    pd.obj.stat = obj->c_stat;
    FRESULT r = dir_sdi(&pd, obj->c_ofs);
    if (r != FR_OK) {
        return r == FR_NO_FILE ? FR_INT_ERR : r;
    }
    BYTE* e;
    r = dir_entry(&pd, &e);
    if (r != FR_OK) {
        return r;
    }
    if (e[0] != 0x85) {
        return FR_INT_ERR;
    }
    DIR start = pd;
    Item it;
    r = xload_set(&pd, &it);
    if (r != FR_OK) {
        return r;
    }
    BYTE* d = fs->dirbuf;
    UINT ne = UINT(d[1]) + 1;
    if (touch) {
        st16(d + 4, WORD(ld16(d + 4) | AM_ARC));
        DWORD t = now_stamp();
        st32(d + 12, t);
        st32(d + 16, t);
        d[21] = 0;
    }
    d[33] = BYTE(0x01 | ((obj->sclust && (obj->stat & kStatNoChain)) ? 0x02 : 0));
    st64(d + 40, obj->vdl);
    st32(d + 52, obj->sclust);
    st64(d + 56, obj->objsize);
    st16(d + 2, xset_checksum(d, ne));
    pd = start;
    return xdir_store(&pd, d, ne);
}

FRESULT xdir_update_size(DIR* dp) {
    return xdir_update(&dp->obj, false);
}

// ---------------------------------------------------------------------------------------------
// Mount

// 0: FAT boot sector, 1: exFAT boot sector, 2: signature but no file system, 3: neither, 4: error
int check_fs(FATFS* fs, LBA_t sect) {
    fs->wflag = 0;
    fs->winsect = kNoSector;
    if (move_window(fs, sect) != FR_OK) {
        return 4;
    }
    const BYTE* w = fs->win;
    bool sig = ld16(w + 510) == 0xAA55;
    if (sig && std::memcmp(w + 3, "EXFAT   ", 8) == 0) {
        return 1;
    }
    if (sig && (w[0] == 0xEB || w[0] == 0xE9 || w[0] == 0xE8)) {
        WORD bps = ld16(w + 11);
        BYTE spc = w[13];
        if (bps == sector_size(fs) && spc && !(spc & (spc - 1)) && ld16(w + 14) &&
            (w[16] == 1 || w[16] == 2) && (ld16(w + 19) || ld32(w + 32)) &&
            (ld16(w + 22) || ld32(w + 36))) {
            return 0;
        }
    }
    return sig ? 2 : 3;
}

FRESULT mount_exfat(FATFS* fs, LBA_t bsect, QWORD drive_sectors) {
    BYTE* w = fs->win;
    WORD ss = sector_size(fs);
    for (int i = 11; i < 64; ++i) {
        if (w[i]) {
            return FR_NO_FILESYSTEM;
        }
    }
    if (ld16(w + 104) != 0x0100) {
        return FR_NO_FILESYSTEM; // revision 1.00 only
    }
    if (w[108] < 9 || w[108] > 12 || (1u << w[108]) != ss || w[109] > 25 - w[108]) {
        return FR_NO_FILESYSTEM;
    }
    if (w[110] != 1) {
        return FR_NO_FILESYSTEM; // one FAT (no TexFAT)
    }
    QWORD vlen = ld64(w + 72);
    DWORD fat_ofs = ld32(w + 80);
    DWORD fat_len = ld32(w + 84);
    DWORD heap_ofs = ld32(w + 88);
    DWORD ncl = ld32(w + 92);
    DWORD root = ld32(w + 96);
    BYTE csh = w[109];
    if (vlen < (1u << 20) / ss || (drive_sectors && bsect + vlen > drive_sectors)) {
        return FR_NO_FILESYSTEM;
    }
    if (fat_ofs < 24 || fat_len == 0 || QWORD(fat_ofs) + fat_len > heap_ofs || heap_ofs >= vlen) {
        return FR_NO_FILESYSTEM;
    }
    if (ncl == 0 || ncl > 0xFFFFFFF5u || (QWORD(ncl) << csh) > vlen - heap_ofs ||
        QWORD(ncl + 2) * 4 > QWORD(fat_len) * ss) {
        return FR_NO_FILESYSTEM;
    }
    if (root < 2 || root >= ncl + 2) {
        return FR_NO_FILESYSTEM;
    }
    // Boot region checksum (sectors 0-10 against sector 11).
    DWORD sum = 0;
    for (UINT i = 0; i < 11; ++i) {
        if (move_window(fs, bsect + i) != FR_OK) {
            return FR_DISK_ERR;
        }
        sum = xboot_checksum_add(sum, fs->win, ss, i == 0);
    }
    if (move_window(fs, bsect + 11) != FR_OK) {
        return FR_DISK_ERR;
    }
    for (UINT i = 0; i < ss; i += 4) {
        if (ld32(fs->win + i) != sum) {
            return FR_NO_FILESYSTEM;
        }
    }
    fs->csize = WORD(1u << csh);
    fs->n_fats = 1;
    fs->n_fatent = ncl + 2;
    fs->fsize = fat_len;
    fs->volbase = bsect;
    fs->fatbase = bsect + fat_ofs;
    fs->database = bsect + heap_ofs;
    fs->dirbase = root;
    fs->n_rootdir = 0;
    fs->fs_type = FS_EXFAT; // provisional, for the root scan
    // Root directory: allocation bitmap and up-case table.
    DIR dj;
    dir_root(fs, &dj);
    FRESULT r = dir_sdi(&dj, 0);
    bool have_bitmap = false;
    bool have_upcase = false;
    DWORD bm_clust = 0;
    QWORD bm_len = 0;
    while (r == FR_OK) {
        BYTE* e;
        r = dir_entry(&dj, &e);
        if (r != FR_OK) {
            break;
        }
        if (e[0] == 0) {
            break;
        }
        if (e[0] == 0x81 && !have_bitmap && !(e[1] & 1)) {
            bm_clust = ld32(e + 20);
            bm_len = ld64(e + 24);
            have_bitmap = true;
        } else if (e[0] == 0x82 && !have_upcase) {
            DWORD uc = ld32(e + 20);
            QWORD ul = ld64(e + 24);
            if (!valid_clust(fs, uc) || ul == 0 || ul > 128 * 1024) {
                r = FR_NO_FILESYSTEM;
                break;
            }
            have_upcase = true;
        }
        if (have_bitmap && have_upcase) {
            break;
        }
        r = dir_next(&dj, false);
    }
    fs->fs_type = 0;
    if (r == FR_DISK_ERR) {
        return r;
    }
    if (!have_bitmap || !have_upcase) {
        return FR_NO_FILESYSTEM;
    }
    QWORD cb = clust_bytes(fs);
    if (!valid_clust(fs, bm_clust) || bm_len < (ncl + 7) / 8 || bm_len > QWORD(ncl) * cb) {
        return FR_NO_FILESYSTEM;
    }
    // The bitmap is used as one run of sectors: its chain must be contiguous.
    DWORD nbc = DWORD((bm_len + cb - 1) / cb);
    if (QWORD(bm_clust) + nbc > fs->n_fatent) {
        return FR_NO_FILESYSTEM;
    }
    fs->fs_type = FS_EXFAT;
    for (DWORD k = 0; k + 1 < nbc; ++k) {
        DWORD v;
        r = get_fat(fs, bm_clust + k, &v);
        if (r != FR_OK || (v != bm_clust + k + 1 && v != 0)) {
            // a zero entry is allowed for a bitmap kept without chain
            fs->fs_type = 0;
            return r == FR_DISK_ERR ? r : FR_NO_FILESYSTEM;
        }
    }
    fs->fs_type = 0;
    fs->bitbase = clst2sect(fs, bm_clust);
    return FR_OK;
}

FRESULT mount_fat(FATFS* fs, LBA_t bsect, QWORD drive_sectors) {
    const BYTE* w = fs->win;
    WORD ss = sector_size(fs);
    DWORD fatsz = ld16(w + 22);
    if (!fatsz) {
        fatsz = ld32(w + 36);
    }
    BYTE nf = w[16];
    BYTE spc = w[13];
    WORD rsv = ld16(w + 14);
    WORD nroot = ld16(w + 17);
    DWORD tot = ld16(w + 19);
    if (!tot) {
        tot = ld32(w + 32);
    }
    if (nroot % (ss / 32)) {
        return FR_NO_FILESYSTEM;
    }
    QWORD sysect = QWORD(rsv) + QWORD(fatsz) * nf + nroot / (ss / 32);
    if (tot <= sysect || (drive_sectors && bsect + tot > drive_sectors)) {
        return FR_NO_FILESYSTEM;
    }
    DWORD ncl = DWORD((tot - sysect) / spc);
    if (ncl == 0 || ncl > 0x0FFFFFF5) {
        return FR_NO_FILESYSTEM;
    }
    BYTE type = ncl <= 4084 ? FS_FAT12 : ncl <= 65524 ? FS_FAT16 : FS_FAT32;
    fs->n_fatent = ncl + 2;
    fs->volbase = bsect;
    fs->fatbase = bsect + rsv;
    fs->database = bsect + sysect;
    fs->csize = spc;
    fs->fsize = fatsz;
    fs->n_fats = nf;
    QWORD need; // bytes of FAT needed
    if (type == FS_FAT32) {
        if (ld16(w + 42) != 0 || nroot != 0 || ld16(w + 22) != 0) {
            return FR_NO_FILESYSTEM;
        }
        fs->dirbase = ld32(w + 44);
        if (!valid_clust(fs, DWORD(fs->dirbase))) {
            return FR_NO_FILESYSTEM;
        }
        need = QWORD(fs->n_fatent) * 4;
        WORD ext = ld16(w + 40);
        if (ext & 0x80) {
            // Mirroring off: only the active FAT is used.
            BYTE act = ext & 0x0F;
            if (act >= nf) {
                return FR_NO_FILESYSTEM;
            }
            fs->fatbase += QWORD(act) * fatsz;
            fs->n_fats = 1;
        }
        WORD fsi = ld16(w + 48);
        fs->fsisect = (fsi && fsi < rsv) ? bsect + fsi : 0;
        WORD bk = ld16(w + 50);
        fs->bootsect2 = (bk && bk != 0xFFFF && bk < rsv) ? bsect + bk : 0;
    } else {
        if (nroot == 0) {
            return FR_NO_FILESYSTEM;
        }
        fs->dirbase = fs->fatbase + QWORD(fatsz) * nf;
        need = type == FS_FAT16 ? QWORD(fs->n_fatent) * 2 : (QWORD(fs->n_fatent) * 3 + 1) / 2;
    }
    if (QWORD(fatsz) * ss < need) {
        return FR_NO_FILESYSTEM;
    }
    fs->n_rootdir = nroot;
    fs->fs_type = 0;
    // FSInfo: the next-free hint and the free count are kept up to date.
    fs->last_clst = 0xFFFFFFFF;
    fs->free_clst = 0xFFFFFFFF;
    fs->fsi_flag = 0x80;
    if (type == FS_FAT32 && fs->fsisect) {
        if (move_window(fs, fs->fsisect) != FR_OK) {
            return FR_DISK_ERR;
        }
        const BYTE* f = fs->win;
        if (ld32(f) == 0x41615252 && ld32(f + 484) == 0x61417272 && ld32(f + 508) == 0xAA550000) {
            fs->fsi_flag = 0;
            DWORD fc = ld32(f + 488);
            DWORD nx = ld32(f + 492);
            if (fc <= ncl) {
                fs->free_clst = fc;
            }
            if (nx >= 2 && nx < fs->n_fatent) {
                fs->last_clst = nx;
            }
        }
    }
    fs->fs_type = type;
    return FR_OK;
}

// Mounts the volume if needed. `write` asks for a writable drive.
FRESULT get_volume(const TCHAR** path, FATFS** rfs, bool write) {
    int vol = parse_drive(path);
    if (vol < 0) {
        return FR_INVALID_DRIVE;
    }
    FATFS* fs = g_volumes[vol];
    *rfs = fs;
    if (!fs) {
        return FR_NOT_ENABLED;
    }
    if (fs->fs_type) {
        DSTATUS st = disk_status(fs->pdrv);
        if (!(st & STA_NOINIT)) {
            if (write && (st & STA_PROTECT)) {
                return FR_WRITE_PROTECTED;
            }
            return FR_OK;
        }
    }
    fs->fs_type = 0;
    fs->ldrv = BYTE(vol);
    fs->pdrv = VolToPart[vol].pd;
    BYTE part = VolToPart[vol].pt;
    DSTATUS st = disk_initialize(fs->pdrv);
    if (st & STA_NOINIT) {
        return FR_NOT_READY;
    }
    if (write && (st & STA_PROTECT)) {
        return FR_WRITE_PROTECTED;
    }
#if FF_MAX_SS != FF_MIN_SS
    WORD ss = 0;
    if (disk_ioctl(fs->pdrv, GET_SECTOR_SIZE, &ss) != RES_OK || ss < FF_MIN_SS || ss > FF_MAX_SS ||
        (ss & (ss - 1))) {
        return FR_DISK_ERR;
    }
    fs->ssize = ss;
#else
    fs->ssize = FF_MAX_SS;
#endif
    LBA_t nsec = 0;
    if (disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &nsec) != RES_OK) {
        nsec = 0;
    }
    fs->wflag = 0;
    fs->fsisect = 0;
    fs->bootsect2 = 0;
    LBA_t bsect = 0;
    int fmt = check_fs(fs, 0);
    if (fmt == 4) {
        return FR_DISK_ERR;
    }
    if (part == 0) {
        if (fmt > 1) {
            if (fmt != 2) {
                return FR_NO_FILESYSTEM;
            }
            DWORD starts[4];
            for (int i = 0; i < 4; ++i) {
                const BYTE* pe = fs->win + 446 + 16 * i;
                starts[i] = pe[4] ? ld32(pe + 8) : 0;
            }
            fmt = 3;
            for (int i = 0; i < 4 && fmt > 1; ++i) {
                if (starts[i]) {
                    bsect = starts[i];
                    fmt = check_fs(fs, bsect);
                    if (fmt == 4) {
                        return FR_DISK_ERR;
                    }
                }
            }
            if (fmt > 1) {
                return FR_NO_FILESYSTEM;
            }
        }
    } else {
        if (part > 4 || ld16(fs->win + 510) != 0xAA55) {
            return FR_NO_FILESYSTEM;
        }
        const BYTE* pe = fs->win + 446 + 16 * (part - 1);
        if (pe[4] == 0 || pe[4] == 0xEE || ld32(pe + 8) == 0) {
            return FR_NO_FILESYSTEM;
        }
        bsect = ld32(pe + 8);
        DWORD psize = ld32(pe + 12);
        if (nsec && bsect + QWORD(psize) > nsec) {
            return FR_NO_FILESYSTEM;
        }
        fmt = check_fs(fs, bsect);
        if (fmt == 4) {
            return FR_DISK_ERR;
        }
        if (fmt > 1) {
            return FR_NO_FILESYSTEM;
        }
    }
    FRESULT r = fmt == 1 ? mount_exfat(fs, bsect, nsec) : mount_fat(fs, bsect, nsec);
    if (r != FR_OK) {
        fs->fs_type = 0;
        return r;
    }
    if (fmt == 1) {
        fs->fs_type = FS_EXFAT;
        fs->last_clst = 0xFFFFFFFF;
        fs->free_clst = 0xFFFFFFFF;
        fs->fsi_flag = 0x80;
    }
    fs->free_exact = 0;
    fs->id = ++g_mount_id;
    return FR_OK;
}

FRESULT validate(FFOBJID* obj, FATFS** rfs) {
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

void fill_info(FATFS* fs, const Item* it, FILINFO* fno) {
    fno->fsize = (it->attr & AM_DIR) ? 0 : it->size;
    fno->fdate = WORD(it->stamp >> 16);
    fno->ftime = WORD(it->stamp);
    fno->fattrib = it->attr;
    if (utf16_to_utf8(fs->itembuf, fs->itemlen, fno->fname, sizeof(fno->fname)) < 0) {
        fno->fname[0] = '?';
        fno->fname[1] = 0;
    }
    fno->altname[0] = 0;
    if (fs->fs_type != FS_EXFAT) {
        BYTE tmp[13];
        std::memcpy(tmp, it->sfn, 11);
        tmp[11] = 0;
        tmp[12] = it->lfn ? 0 : it->sfn[11];
        WCHAR s[13];
        UINT n = sfn_text(tmp, s);
        if (utf16_to_utf8(s, n, fno->altname, sizeof(fno->altname)) < 0) {
            fno->altname[0] = 0;
        }
    }
}

// File object from an item found in dj.
void obj_from_item(FATFS* fs, const DIR* dj, const Item* it, FFOBJID* obj) {
    obj->fs = fs;
    obj->id = fs->id;
    obj->attr = it->attr;
    obj->sclust = it->sclust;
    obj->objsize = it->size;
    obj->vdl = it->vdl;
    obj->stat = (fs->fs_type == FS_EXFAT && (it->xflags & 0x02)) ? kStatNoChain : 0;
    obj->c_scl = dj->obj.sclust;
    obj->c_size = DWORD(dj->obj.objsize);
    obj->c_stat = dj->obj.stat;
    obj->c_ofs = it->blk;
}

} // namespace
} // namespace fat

using namespace fat;

// ---------------------------------------------------------------------------------------------
// API: volumes

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* p = path ? path : "";
    int vol = parse_drive(&p);
    if (vol < 0) {
        return FR_INVALID_DRIVE;
    }
    FATFS* cur = g_volumes[vol];
    if (cur) {
        cur->fs_type = 0;
    }
    if (fs) {
        fs->fs_type = 0;
        fs->ldrv = BYTE(vol);
    }
    g_volumes[vol] = fs;
    if (!fs || opt != 1) {
        return FR_OK;
    }
    const TCHAR* q = path ? path : "";
    FATFS* got;
    return get_volume(&q, &got, false);
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, false);
    if (r != FR_OK) {
        return r;
    }
    if (fatfs) {
        *fatfs = fs;
    }
    if (!fs->free_exact) {
        r = count_free(fs);
        if (r != FR_OK) {
            return r;
        }
    }
    if (nclst) {
        *nclst = fs->free_clst;
    }
    return FR_OK;
}

// ---------------------------------------------------------------------------------------------
// API: files

namespace {

FRESULT file_flush(FIL* fp) {
    if (fp->flag & kFileDirty) {
        FATFS* fs = fp->obj.fs;
        if (disk_write(fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
        fp->flag &= BYTE(~kFileDirty);
    }
    return FR_OK;
}

// Makes buf[] hold sector `sect` (written back first if it holds changes); with `read` false
// the sector starts as zeros instead of being read.
FRESULT file_load(FIL* fp, LBA_t sect, bool read = true) {
    if (fp->sect == sect) {
        return FR_OK;
    }
    FRESULT r = file_flush(fp);
    if (r != FR_OK) {
        return r;
    }
    if (!read) {
        std::memset(fp->buf, 0, sector_size(fp->obj.fs));
    } else if (disk_read(fp->obj.fs->pdrv, fp->buf, sect, 1) != RES_OK) {
        fp->err = FR_DISK_ERR;
        return FR_DISK_ERR;
    }
    fp->sect = sect;
    return FR_OK;
}

// The cluster that holds byte fptr when fptr starts a new cluster: the first one, or the next of
// fp->clust; with `alloc`, the file grows.
FRESULT file_step_cluster(FIL* fp, bool alloc, DWORD* out) {
    FATFS* fs = fp->obj.fs;
    FRESULT r;
    DWORD c = 0;
    if (fp->fptr == 0 || fp->clust == 0) {
        c = fp->obj.sclust;
        if (!c) {
            if (!alloc) {
                return FR_INT_ERR;
            }
            r = create_chain(&fp->obj, 0, &c);
            if (r != FR_OK) {
                return r;
            }
            if (c) {
                fp->obj.sclust = c;
                fp->flag |= kFileModified;
            }
        }
    } else {
        bool more = fp->fptr < fp->obj.objsize;
        if (fs->fs_type == FS_EXFAT && (fp->obj.stat & kStatNoChain)) {
            r = obj_next(&fp->obj, fp->clust, more, &c);
        } else {
            r = fat_next(fs, fp->clust, &c);
            if (r == FR_OK && !c && more) {
                r = FR_INT_ERR; // the chain ends before the size
            }
        }
        if (r != FR_OK) {
            return r;
        }
        if (!c) {
            if (!alloc) {
                return FR_INT_ERR;
            }
            r = create_chain(&fp->obj, fp->clust, &c);
            if (r != FR_OK) {
                return r;
            }
        }
    }
    *out = c;
    return FR_OK;
}

// Reads or writes through the file. `wbuf` null with write means zeros.
FRESULT file_write(FIL* fp, const BYTE* wbuf, UINT btw, UINT* bw);

// exFAT: makes the valid data length reach the size before the file changes.
FRESULT file_fill_vdl(FIL* fp) {
    if (fp->obj.fs->fs_type != FS_EXFAT || fp->obj.vdl >= fp->obj.objsize) {
        return FR_OK;
    }
    FSIZE_t keep = fp->fptr;
    FSIZE_t end = fp->obj.objsize;
    FRESULT r = f_lseek(fp, fp->obj.vdl);
    if (r != FR_OK) {
        return r;
    }
    // Zeros from vdl up to the size; the clusters are allocated already.
    fp->obj.vdl = end; // reads of that range now go to the disk, which gets zeros here
    while (fp->fptr < end) {
        FSIZE_t n = end - fp->fptr;
        UINT chunk = n > 0x40000000 ? 0x40000000 : UINT(n);
        UINT done;
        r = file_write(fp, nullptr, chunk, &done);
        if (r != FR_OK) {
            return r;
        }
        if (done != chunk) {
            return FR_INT_ERR;
        }
    }
    return f_lseek(fp, keep);
}

FRESULT file_write(FIL* fp, const BYTE* wbuf, UINT btw, UINT* bw) {
    FATFS* fs = fp->obj.fs;
    WORD ss = sector_size(fs);
    DWORD cb = clust_bytes(fs);
    FRESULT r;
    *bw = 0;
    if (fs->fs_type != FS_EXFAT && fp->fptr + btw > 0xFFFFFFFFull) {
        btw = UINT(0xFFFFFFFFull - fp->fptr);
    }
    while (btw) {
        if (fp->fptr % ss == 0) {
            DWORD csect = DWORD(fp->fptr / ss) & (fs->csize - 1);
            if (fp->fptr % cb == 0) {
                DWORD c;
                r = file_step_cluster(fp, true, &c);
                if (r != FR_OK) {
                    return r;
                }
                if (!c) {
                    break; // volume full
                }
                fp->clust = c;
            }
            LBA_t sect = clst2sect(fs, fp->clust) + csect;
            UINT cc = btw / ss;
            if (cc) {
                DWORD last = fp->clust;
                if (csect + cc > fs->csize) {
                    UINT want = cc;
                    cc = fs->csize - csect;
                    // Whole clusters that follow on the disk (existing or newly allocated) go
                    // in the same transfer.
                    while (wbuf && want - cc >= fs->csize) {
                        FSIZE_t at = fp->fptr + FSIZE_t(cc) * ss; // start of the next cluster
                        DWORD n = 0;
                        if (fs->fs_type == FS_EXFAT && (fp->obj.stat & kStatNoChain)) {
                            n = at < fp->obj.objsize ? last + 1 : 0;
                        } else if (fat_next(fs, last, &n) != FR_OK) {
                            break;
                        }
                        if (!n) {
                            if (create_chain(&fp->obj, last, &n) != FR_OK || !n) {
                                break; // the normal step reports it
                            }
                        }
                        if (n != last + 1) {
                            break; // linked already: the normal step follows the chain
                        }
                        last = n;
                        cc += fs->csize;
                    }
                }
                if (wbuf) {
                    if (disk_write(fs->pdrv, wbuf + *bw, sect, cc) != RES_OK) {
                        fp->err = FR_DISK_ERR;
                        return FR_DISK_ERR;
                    }
                } else {
                    r = file_flush(fp);
                    if (r != FR_OK) {
                        return r;
                    }
                    std::memset(fp->buf, 0, ss);
                    for (UINT i = 0; i < cc; ++i) {
                        if (disk_write(fs->pdrv, fp->buf, sect + i, 1) != RES_OK) {
                            fp->err = FR_DISK_ERR;
                            return FR_DISK_ERR;
                        }
                    }
                    fp->sect = sect + cc - 1;
                }
                if (fp->sect >= sect && fp->sect < sect + cc) {
                    // The buffered sector was overwritten: refresh it from what was written.
                    if (wbuf) {
                        std::memcpy(fp->buf, wbuf + *bw + (fp->sect - sect) * ss, ss);
                    }
                    fp->flag &= BYTE(~kFileDirty);
                }
                UINT n = cc * ss;
                *bw += n;
                btw -= n;
                fp->fptr += n;
                fp->clust = last;
                if (fp->fptr > fp->obj.objsize) {
                    fp->obj.objsize = fp->fptr;
                }
                if (fp->fptr > fp->obj.vdl) {
                    fp->obj.vdl = fp->fptr;
                }
                fp->flag |= kFileModified;
                continue;
            }
            // A sector wholly past the valid data needs no read.
            r = file_load(fp, sect, FSIZE_t(fp->fptr) < fp->obj.vdl);
            if (r != FR_OK) {
                return r;
            }
        } else {
            // Inside a sector: the buffered sector is the one of fptr.
            r = file_load(fp, clst2sect(fs, fp->clust) + (DWORD(fp->fptr % cb) / ss));
            if (r != FR_OK) {
                return r;
            }
        }
        UINT off = UINT(fp->fptr % ss);
        UINT n = ss - off;
        if (n > btw) {
            n = btw;
        }
        if (wbuf) {
            std::memcpy(fp->buf + off, wbuf + *bw, n);
        } else {
            std::memset(fp->buf + off, 0, n);
        }
        fp->flag |= kFileDirty | kFileModified;
        *bw += n;
        btw -= n;
        fp->fptr += n;
        if (fp->fptr > fp->obj.objsize) {
            fp->obj.objsize = fp->fptr;
        }
        if (fp->fptr > fp->obj.vdl) {
            fp->obj.vdl = fp->fptr;
        }
    }
    return FR_OK;
}

// Positions fp->clust for fptr = ofs (ofs within the file).
FRESULT file_locate(FIL* fp, FSIZE_t ofs) {
    FATFS* fs = fp->obj.fs;
    DWORD cb = clust_bytes(fs);
    if (ofs == 0) {
        fp->fptr = 0;
        fp->clust = 0;
        return FR_OK;
    }
    QWORD target = (ofs - 1) / cb; // cluster index holding byte ofs-1
    DWORD c;
    QWORD idx;
    if (fp->fptr > 0 && fp->clust && (fp->fptr - 1) / cb <= target) {
        c = fp->clust;
        idx = (fp->fptr - 1) / cb;
    } else {
        c = fp->obj.sclust;
        idx = 0;
    }
    if (!valid_clust(fs, c)) {
        return FR_INT_ERR;
    }
    if (fs->fs_type == FS_EXFAT && (fp->obj.stat & kStatNoChain)) {
        QWORD nc = c + (target - idx);
        if (nc >= fs->n_fatent) {
            return FR_INT_ERR;
        }
        c = DWORD(nc);
    } else {
        for (; idx < target; ++idx) {
            DWORD n;
            FRESULT r = fat_next(fs, c, &n);
            if (r != FR_OK) {
                return r;
            }
            if (!n) {
                return FR_INT_ERR;
            }
            c = n;
        }
    }
    fp->clust = c;
    fp->fptr = ofs;
    return FR_OK;
}

FRESULT file_sync(FIL* fp) {
    FATFS* fs = fp->obj.fs;
    FRESULT r = file_flush(fp);
    if (r != FR_OK) {
        return r;
    }
    if (fp->flag & kFileModified) {
        DWORD t = now_stamp();
        if (fs->fs_type == FS_EXFAT) {
            r = xdir_update(&fp->obj, true);
            if (r != FR_OK) {
                return r;
            }
        } else {
            r = move_window(fs, fp->dir_sect);
            if (r != FR_OK) {
                return r;
            }
            BYTE* e = fs->win + fp->dir_ofs;
            e[11] |= AM_ARC;
            st16(e + 26, WORD(fp->obj.sclust));
            st16(e + 20, fs->fs_type == FS_FAT32 ? WORD(fp->obj.sclust >> 16) : 0);
            st32(e + 28, DWORD(fp->obj.objsize));
            st32(e + 22, t);
            st16(e + 18, WORD(t >> 16));
            fs->wflag = 1;
        }
        fp->flag &= BYTE(~kFileModified);
    }
    return sync_fs(fs);
}

} // namespace

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (!fp) {
        return FR_INVALID_OBJECT;
    }
    fp->obj.fs = nullptr;
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    bool creating = mode & (FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS);
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs,
                           mode & (FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS));
    if (r != FR_OK) {
        return r;
    }
    DIR dj;
    Item it;
    bool root;
    Reg reg;
    r = follow_path(fs, &dj, path, &it, &root, creating ? &reg : nullptr);
    if (r == FR_OK && root) {
        return FR_INVALID_NAME;
    }
    bool modified = false;
    if (creating) {
        if (r == FR_NO_FILE) {
            NewItem ni{};
            ni.attr = AM_ARC;
            ni.xflags = 0x01;
            ni.crt = ni.mod = now_stamp();
            r = dir_register(&dj, &reg, &ni, &it);
            if (r == FR_OK) {
                r = sync_window(fs);
            }
            modified = true;
        } else if (r == FR_OK) {
            if (mode & FA_CREATE_NEW) {
                return FR_EXIST;
            }
            if (it.attr & (AM_RDO | AM_DIR)) {
                return FR_DENIED;
            }
            if (mode & FA_CREATE_ALWAYS) {
                // Truncate to zero now.
                FFOBJID o{};
                obj_from_item(fs, &dj, &it, &o);
                DWORD sc = it.sclust;
                if (fs->fs_type == FS_EXFAT) {
                    if (sc) {
                        r = remove_chain(&o, sc, 0);
                    }
                    o.sclust = 0;
                    o.objsize = 0;
                    o.vdl = 0;
                    o.stat = 0;
                    if (r == FR_OK) {
                        r = xdir_update(&o, true);
                    }
                    it.sclust = 0;
                    it.size = 0;
                    it.vdl = 0;
                    it.xflags = 0;
                } else {
                    r = move_window(fs, it.sect);
                    if (r == FR_OK) {
                        BYTE* e = fs->win + it.ofs;
                        DWORD t = now_stamp();
                        st32(e + 14, t);
                        st32(e + 22, t);
                        st16(e + 18, WORD(t >> 16));
                        e[11] = AM_ARC;
                        st16(e + 26, 0);
                        st16(e + 20, 0);
                        st32(e + 28, 0);
                        fs->wflag = 1;
                        it.sclust = 0;
                        it.size = 0;
                        it.attr = AM_ARC;
                        if (sc) {
                            r = remove_chain(&o, sc, 0);
                        }
                    }
                }
                if (r == FR_OK) {
                    r = sync_window(fs);
                }
                modified = true;
            }
        }
    } else if (r == FR_OK) {
        if (it.attr & AM_DIR) {
            return FR_NO_FILE;
        }
        if ((mode & FA_WRITE) && (it.attr & AM_RDO)) {
            return FR_DENIED;
        }
    }
    if (r != FR_OK) {
        return r;
    }
    std::memset(&fp->obj, 0, sizeof(fp->obj));
    obj_from_item(fs, &dj, &it, &fp->obj);
    if (fs->fs_type == FS_EXFAT && !fp->obj.sclust) {
        fp->obj.stat = 0;
    }
    fp->dir_sect = it.sect;
    fp->dir_ofs = it.ofs;
    fp->flag = BYTE(mode & (FA_READ | FA_WRITE));
    if (modified) {
        fp->flag |= kFileModified;
    }
    fp->err = 0;
    fp->fptr = 0;
    fp->clust = 0;
    fp->sect = 0;
    if ((mode & kModeAppendBit) && fp->obj.objsize) {
        r = f_lseek(fp, fp->obj.objsize);
        if (r != FR_OK) {
            fp->obj.fs = nullptr;
            return r;
        }
    }
    return FR_OK;
}

namespace {

// A file handle fit for reading, writing or seeking: valid, and not stopped by an earlier
// hard error.
FRESULT validate_file(FIL* fp, FATFS** fs) {
    const FRESULT r = validate(fp ? &fp->obj : nullptr, fs);
    if (r != FR_OK) {
        return r;
    }
    return fp->err ? FRESULT(fp->err) : FR_OK;
}

} // namespace

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    FATFS* fs;
    UINT dummy;
    if (!br) {
        br = &dummy;
    }
    *br = 0;
    FRESULT r = validate_file(fp, &fs);
    if (r != FR_OK) {
        return r;
    }
    if (!(fp->flag & FA_READ)) {
        return FR_DENIED;
    }
    BYTE* out = static_cast<BYTE*>(buff);
    FSIZE_t remain = fp->obj.objsize - fp->fptr;
    if (btr > remain) {
        btr = UINT(remain);
    }
    WORD ss = sector_size(fs);
    DWORD cb = clust_bytes(fs);
    while (btr) {
        if (fp->fptr % ss == 0) {
            DWORD csect = DWORD(fp->fptr / ss) & (fs->csize - 1);
            if (fp->fptr % cb == 0) {
                DWORD c;
                r = file_step_cluster(fp, false, &c);
                if (r != FR_OK) {
                    fp->err = BYTE(r);
                    return r;
                }
                fp->clust = c;
            }
            LBA_t sect = clst2sect(fs, fp->clust) + csect;
            UINT cc = btr / ss;
            if (cc) {
                DWORD last = fp->clust;
                if (csect + cc > fs->csize) {
                    UINT want = cc;
                    cc = fs->csize - csect;
                    // Whole clusters that follow on the disk go in the same transfer.
                    while (want - cc >= fs->csize) {
                        DWORD n = 0;
                        if (fp->obj.stat & kStatNoChain) {
                            n = valid_clust(fs, last + 1) ? last + 1 : 0;
                        } else if (fat_next(fs, last, &n) != FR_OK) {
                            break; // the normal step reports it
                        }
                        if (n != last + 1) {
                            break;
                        }
                        last = n;
                        cc += fs->csize;
                    }
                }
                if (disk_read(fs->pdrv, out + *br, sect, cc) != RES_OK) {
                    fp->err = FR_DISK_ERR;
                    return FR_DISK_ERR;
                }
                if ((fp->flag & kFileDirty) && fp->sect >= sect && fp->sect < sect + cc) {
                    std::memcpy(out + *br + (fp->sect - sect) * ss, fp->buf, ss);
                }
                UINT n = cc * ss;
                // exFAT: bytes past the valid data length read as zeros.
                if (fp->fptr + n > fp->obj.vdl) {
                    FSIZE_t from = fp->fptr >= fp->obj.vdl ? 0 : fp->obj.vdl - fp->fptr;
                    std::memset(out + *br + from, 0, size_t(n - from));
                }
                *br += n;
                btr -= n;
                fp->fptr += n;
                fp->clust = last;
                continue;
            }
            r = file_load(fp, sect);
            if (r != FR_OK) {
                return r;
            }
        } else {
            r = file_load(fp, clst2sect(fs, fp->clust) + (DWORD(fp->fptr % cb) / ss));
            if (r != FR_OK) {
                return r;
            }
        }
        UINT off = UINT(fp->fptr % ss);
        UINT n = ss - off;
        if (n > btr) {
            n = btr;
        }
        if (fp->fptr + n <= fp->obj.vdl) {
            std::memcpy(out + *br, fp->buf + off, n);
        } else {
            for (UINT i = 0; i < n; ++i) {
                out[*br + i] = (fp->fptr + i < fp->obj.vdl) ? fp->buf[off + i] : 0;
            }
        }
        *br += n;
        btr -= n;
        fp->fptr += n;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    FATFS* fs;
    UINT dummy;
    if (!bw) {
        bw = &dummy;
    }
    *bw = 0;
    FRESULT r = validate_file(fp, &fs);
    if (r != FR_OK) {
        return r;
    }
    if (!(fp->flag & FA_WRITE)) {
        return FR_DENIED;
    }
    if (btw == 0) {
        return FR_OK;
    }
    if (!buff) {
        return FR_INVALID_PARAMETER;
    }
    r = file_fill_vdl(fp);
    if (r == FR_OK) {
        r = file_write(fp, static_cast<const BYTE*>(buff), btw, bw);
    }
    if (r != FR_OK && r != FR_DISK_ERR) {
        fp->err = BYTE(r);
    }
    return r;
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    FATFS* fs;
    FRESULT r = validate_file(fp, &fs);
    if (r != FR_OK) {
        return r;
    }
    if (fs->fs_type != FS_EXFAT && ofs > 0xFFFFFFFFull) {
        ofs = 0xFFFFFFFFull;
    }
    if (ofs > fp->obj.objsize) {
        if (!(fp->flag & FA_WRITE)) {
            ofs = fp->obj.objsize;
        } else {
            // Growing: the new part reads as zeros.
            r = file_fill_vdl(fp);
            if (r == FR_OK) {
                r = file_locate(fp, fp->obj.objsize);
            }
            while (r == FR_OK && fp->fptr < ofs) {
                FSIZE_t n = ofs - fp->fptr;
                UINT chunk = n > 0x40000000 ? 0x40000000 : UINT(n);
                UINT done;
                r = file_write(fp, nullptr, chunk, &done);
                if (r == FR_OK && done != chunk) {
                    break; // volume full: the pointer stops at the end
                }
            }
            if (r != FR_OK) {
                fp->err = BYTE(r);
            }
            return r;
        }
    }
    r = file_locate(fp, ofs);
    if (r != FR_OK) {
        fp->err = BYTE(r);
    }
    return r;
}

FRESULT f_truncate(FIL* fp) {
    FATFS* fs;
    FRESULT r = validate_file(fp, &fs);
    if (r != FR_OK) {
        return r;
    }
    if (!(fp->flag & FA_WRITE)) {
        return FR_DENIED;
    }
    if (fp->fptr >= fp->obj.objsize) {
        return FR_OK;
    }
    r = file_flush(fp);
    if (r != FR_OK) {
        return r;
    }
    fp->sect = 0;
    if (fp->fptr == 0) {
        if (fp->obj.sclust) {
            r = remove_chain(&fp->obj, fp->obj.sclust, 0);
        }
        fp->obj.sclust = 0;
        fp->obj.stat = 0;
    } else {
        DWORD cb = clust_bytes(fs);
        bool more = fp->obj.objsize > ((fp->fptr + cb - 1) / cb) * cb;
        if (more) {
            DWORD n;
            if (fs->fs_type == FS_EXFAT && (fp->obj.stat & kStatNoChain)) {
                n = fp->clust + 1;
            } else {
                r = fat_next(fs, fp->clust, &n);
            }
            if (r == FR_OK && n) {
                r = remove_chain(&fp->obj, n, fp->clust);
            }
        }
    }
    fp->obj.objsize = fp->fptr;
    if (fp->obj.vdl > fp->fptr) {
        fp->obj.vdl = fp->fptr;
    }
    fp->flag |= kFileModified;
    if (r != FR_OK) {
        fp->err = BYTE(r);
    }
    return r;
}

FRESULT f_sync(FIL* fp) {
    FATFS* fs;
    FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
    if (r != FR_OK) {
        return r;
    }
    if (!(fp->flag & FA_WRITE)) {
        return FR_OK;
    }
    return file_sync(fp);
}

FRESULT f_close(FIL* fp) {
    FATFS* fs;
    FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
    if (r != FR_OK) {
        return r;
    }
    if (fp->flag & FA_WRITE) {
        r = file_sync(fp);
    }
    if (r == FR_OK) {
        fp->obj.fs = nullptr;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// API: directories

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if (!dp) {
        return FR_INVALID_OBJECT;
    }
    dp->obj.fs = nullptr;
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, false);
    if (r != FR_OK) {
        return r;
    }
    DIR dj;
    Item it;
    bool root;
    r = follow_path(fs, &dj, path, &it, &root, nullptr);
    if (r == FR_NO_FILE) {
        return FR_NO_PATH;
    }
    if (r != FR_OK) {
        return r;
    }
    if (!root) {
        if (!(it.attr & AM_DIR)) {
            return FR_NO_PATH;
        }
        dir_enter(&dj, &it);
    }
    r = dir_sdi(&dj, 0);
    if (r == FR_NO_FILE) {
        r = FR_INT_ERR;
    }
    if (r != FR_OK) {
        return r;
    }
    *dp = dj;
    dp->obj.id = fs->id;
    dp->blk_ofs = 0xFFFFFFFF;
    return FR_OK;
}

FRESULT f_closedir(DIR* dp) {
    FATFS* fs;
    FRESULT r = validate(dp ? &dp->obj : nullptr, &fs);
    if (r != FR_OK) {
        return r;
    }
    dp->obj.fs = nullptr;
    return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    FATFS* fs;
    FRESULT r = validate(dp ? &dp->obj : nullptr, &fs);
    if (r != FR_OK) {
        return r;
    }
    if (!fno) {
        r = dir_sdi(dp, 0);
        dp->blk_ofs = 0xFFFFFFFF;
        return r == FR_NO_FILE ? FR_OK : r;
    }
    if (dp->blk_ofs != 0xFFFFFFFF && dp->sect) {
        // Step past the item returned last time.
        r = dir_next(dp, false);
        if (r != FR_OK && r != FR_NO_FILE) {
            return r;
        }
    }
    Item it;
    r = dir_read(dp, &it, nullptr, nullptr);
    if (r == FR_NO_FILE) {
        fno->fname[0] = 0;
        fno->altname[0] = 0;
        fno->fsize = 0;
        fno->fattrib = 0;
        fno->fdate = fno->ftime = 0;
        dp->blk_ofs = 0xFFFFFFFF;
        dp->sect = 0;
        return FR_OK;
    }
    if (r != FR_OK) {
        return r;
    }
    dp->blk_ofs = it.blk;
    fill_info(fs, &it, fno);
    return FR_OK;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, false);
    if (r != FR_OK) {
        return r;
    }
    DIR dj;
    Item it;
    bool root;
    r = follow_path(fs, &dj, path, &it, &root, nullptr);
    if (r != FR_OK) {
        return r;
    }
    if (root) {
        return FR_INVALID_NAME;
    }
    if (fno) {
        fill_info(fs, &it, fno);
    }
    return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, true);
    if (r != FR_OK) {
        return r;
    }
    DIR dj;
    Item it;
    bool root;
    r = follow_path(fs, &dj, path, &it, &root, nullptr);
    if (r != FR_OK) {
        return r;
    }
    if (root) {
        return FR_INVALID_NAME;
    }
    if (it.attr & AM_RDO) {
        return FR_DENIED;
    }
    FFOBJID obj{};
    obj_from_item(fs, &dj, &it, &obj);
    if (it.attr & AM_DIR) {
        // Must be empty.
        DIR sub = dj;
        dir_enter(&sub, &it);
        r = dir_sdi(&sub, 0);
        if (r != FR_OK) {
            return r == FR_NO_FILE ? FR_INT_ERR : r;
        }
        Item child;
        r = dir_read(&sub, &child, nullptr, nullptr);
        if (r == FR_OK) {
            return FR_DENIED;
        }
        if (r != FR_NO_FILE) {
            return r;
        }
    }
    r = dir_remove(&dj, &it);
    if (r == FR_OK && it.sclust) {
        r = remove_chain(&obj, it.sclust, 0);
    }
    if (r == FR_OK) {
        r = sync_fs(fs);
    }
    return r;
}

FRESULT f_mkdir(const TCHAR* path) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, true);
    if (r != FR_OK) {
        return r;
    }
    DIR dj;
    Item it;
    bool root;
    Reg reg;
    r = follow_path(fs, &dj, path, &it, &root, &reg);
    if (r == FR_OK) {
        return root ? FR_INVALID_NAME : FR_EXIST;
    }
    if (r != FR_NO_FILE) {
        return r;
    }
    FFOBJID obj{};
    obj.fs = fs;
    DWORD c;
    r = create_chain(&obj, 0, &c);
    if (r != FR_OK) {
        return r;
    }
    if (!c) {
        return FR_DENIED;
    }
    obj.sclust = c;
    obj.objsize = clust_bytes(fs);
    r = clear_cluster(fs, c);
    DWORD t = now_stamp();
    if (r == FR_OK && fs->fs_type != FS_EXFAT) {
        r = move_window(fs, clst2sect(fs, c));
        if (r == FR_OK) {
            BYTE* e = fs->win;
            std::memset(e, ' ', 11);
            e[0] = '.';
            e[11] = AM_DIR;
            st32(e + 14, t);
            st32(e + 22, t);
            st16(e + 18, WORD(t >> 16));
            st16(e + 26, WORD(c));
            st16(e + 20, fs->fs_type == FS_FAT32 ? WORD(c >> 16) : 0);
            BYTE* e2 = e + 32;
            std::memcpy(e2, e, 32);
            e2[1] = '.';
            DWORD pc = dj.obj.sclust;
            if (fs->fs_type == FS_FAT32 && pc == fs->dirbase) {
                pc = 0;
            }
            st16(e2 + 26, WORD(pc));
            st16(e2 + 20, fs->fs_type == FS_FAT32 ? WORD(pc >> 16) : 0);
            fs->wflag = 1;
        }
    }
    if (r == FR_OK) {
        NewItem ni{};
        ni.attr = AM_DIR;
        ni.sclust = c;
        ni.size = fs->fs_type == FS_EXFAT ? clust_bytes(fs) : 0;
        ni.xflags = 0x03;
        ni.crt = ni.mod = t;
        r = dir_register(&dj, &reg, &ni, &it);
    }
    if (r != FR_OK) {
        remove_chain(&obj, c, 0);
        return r;
    }
    return sync_fs(fs);
}

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
    FATFS* fs;
    FRESULT r = get_volume(&path_old, &fs, true);
    if (r != FR_OK) {
        return r;
    }
    DIR dold;
    Item iold;
    bool root;
    r = follow_path(fs, &dold, path_old, &iold, &root, nullptr);
    if (r != FR_OK) {
        return r;
    }
    if (root) {
        return FR_INVALID_NAME;
    }
    // What the entry keeps: FAT bytes 11..31, exFAT file and stream entries.
    BYTE meta[64];
    if (fs->fs_type == FS_EXFAT) {
        std::memcpy(meta, fs->dirbuf, 64);
    } else {
        r = move_window(fs, iold.sect);
        if (r != FR_OK) {
            return r;
        }
        std::memcpy(meta, fs->win + iold.ofs + 11, 21);
        meta[1] = 0; // the case flags come from the new name
    }
    // New path: an optional drive prefix must name the same volume.
    const TCHAR* pn = path_new;
    {
        const TCHAR* q = pn;
        int v = parse_drive(&q);
        if (v < 0) {
            return FR_INVALID_DRIVE;
        }
        if (q != pn && v != fs->ldrv) {
            return FR_INVALID_DRIVE;
        }
        pn = q;
    }
    DIR dnew;
    Item inew;
    Reg reg;
    DWORD forbid = (iold.attr & AM_DIR) ? iold.sclust : 0;
    r = follow_path(fs, &dnew, pn, &inew, &root, &reg, forbid);
    if (r == FR_OK) {
        if (root) {
            return FR_INVALID_NAME;
        }
        bool same = dnew.obj.sclust == dold.obj.sclust && inew.blk == iold.blk;
        if (!same) {
            return FR_EXIST;
        }
        // Same item under another spelling: drop the old entries first, then look again.
        r = dir_remove(&dold, &iold);
        if (r != FR_OK) {
            return r;
        }
        r = follow_path(fs, &dnew, pn, &inew, &root, &reg, forbid);
        if (r == FR_OK) {
            return FR_INT_ERR;
        }
        if (r != FR_NO_FILE) {
            return r;
        }
        NewItem ni{};
        if (fs->fs_type == FS_EXFAT) {
            ni.x_meta = meta;
        } else {
            ni.fat_meta = meta;
        }
        r = dir_register(&dnew, &reg, &ni, &inew);
        if (r == FR_OK) {
            r = sync_fs(fs);
        }
        return r;
    }
    if (r != FR_NO_FILE) {
        return r;
    }
    NewItem ni{};
    if (fs->fs_type == FS_EXFAT) {
        ni.x_meta = meta;
    } else {
        ni.fat_meta = meta;
    }
    r = dir_register(&dnew, &reg, &ni, &inew);
    if (r != FR_OK) {
        return r;
    }
    r = dir_remove(&dold, &iold);
    if (r != FR_OK) {
        return r;
    }
    // A FAT directory moved to another parent: its ".." entry follows.
    if (fs->fs_type != FS_EXFAT && (iold.attr & AM_DIR) && dnew.obj.sclust != dold.obj.sclust) {
        r = move_window(fs, clst2sect(fs, iold.sclust));
        if (r != FR_OK) {
            return r;
        }
        BYTE* e = fs->win + 32;
        if (e[0] == '.' && e[1] == '.') {
            DWORD pc = dnew.obj.sclust;
            if (fs->fs_type == FS_FAT32 && pc == fs->dirbase) {
                pc = 0;
            }
            st16(e + 26, WORD(pc));
            st16(e + 20, fs->fs_type == FS_FAT32 ? WORD(pc >> 16) : 0);
            fs->wflag = 1;
        }
    }
    return sync_fs(fs);
}

// ---------------------------------------------------------------------------------------------
// API: labels

namespace {

bool label_char_ok(DWORD c, bool exfat) {
    if (c < 0x20) {
        return false;
    }
    const char* bad = exfat ? "\"*/:<>?\\|" : "\"*+,./:;<=>?[\\]|";
    for (const char* b = bad; *b; ++b) {
        if (DWORD(BYTE(*b)) == c) {
            return false;
        }
    }
    return c != 0x7F;
}

// Finds the label entry in the root. found: the cursor rests on it.
FRESULT find_label(FATFS* fs, DIR* dj, bool* found) {
    dir_root(fs, dj);
    *found = false;
    FRESULT r = dir_sdi(dj, 0);
    while (r == FR_OK) {
        BYTE* e;
        r = dir_entry(dj, &e);
        if (r != FR_OK) {
            return r;
        }
        if (e[0] == 0) {
            return FR_OK;
        }
        if (fs->fs_type == FS_EXFAT) {
            if (e[0] == 0x83) {
                *found = true;
                return FR_OK;
            }
        } else if (e[0] != 0xE5 && (e[11] & 0x3F) == kAttrVol) {
            *found = true;
            return FR_OK;
        }
        r = dir_next(dj, false);
    }
    return r == FR_NO_FILE ? FR_OK : r;
}

} // namespace

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, false);
    if (r != FR_OK) {
        return r;
    }
    if (label) {
        DIR dj;
        bool found;
        r = find_label(fs, &dj, &found);
        if (r != FR_OK) {
            return r;
        }
        label[0] = 0;
        if (found) {
            BYTE* e;
            r = dir_entry(&dj, &e);
            if (r != FR_OK) {
                return r;
            }
            WCHAR w[11];
            UINT n = 0;
            if (fs->fs_type == FS_EXFAT) {
                n = e[1] > 11 ? 11 : e[1];
                for (UINT i = 0; i < n; ++i) {
                    w[i] = ld16(e + 2 + i * 2);
                }
            } else {
                for (UINT i = 0; i < 11; ++i) {
                    w[i] = oem_to_uni(e[i]);
                }
                n = 11;
                while (n && w[n - 1] == ' ') {
                    --n;
                }
            }
            if (utf16_to_utf8(w, n, label, 34) < 0) {
                label[0] = 0;
            }
        }
    }
    if (vsn) {
        r = move_window(fs, fs->volbase);
        if (r != FR_OK) {
            return r;
        }
        *vsn = ld32(fs->win + (fs->fs_type == FS_EXFAT ? 100 : fs->fs_type == FS_FAT32 ? 67 : 39));
    }
    return FR_OK;
}

FRESULT f_setlabel(const TCHAR* label) {
    FATFS* fs;
    const TCHAR* p = label;
    FRESULT r = get_volume(&p, &fs, true);
    if (r != FR_OK) {
        return r;
    }
    bool exfat = fs->fs_type == FS_EXFAT;
    WCHAR w[12];
    UINT n = 0;
    while (*p) {
        DWORD c = utf8_decode(&p);
        if (c == 0xFFFFFFFF || c > 0xFFFF || !label_char_ok(c, exfat)) {
            return FR_INVALID_NAME;
        }
        if (n >= 11) {
            return FR_INVALID_NAME;
        }
        w[n++] = WCHAR(c);
    }
    while (n && w[n - 1] == ' ') {
        --n;
    }
    if (n && w[0] == ' ' && !exfat) {
        return FR_INVALID_NAME;
    }
    BYTE oem[11];
    std::memset(oem, ' ', 11);
    if (!exfat) {
        for (UINT i = 0; i < n; ++i) {
            BYTE b = uni_to_oem(upcase(w[i]));
            if (!b) {
                return FR_INVALID_NAME;
            }
            oem[i] = b;
        }
        if (oem[0] == 0xE5) {
            oem[0] = 0x05;
        }
    }
    DIR dj;
    bool found;
    r = find_label(fs, &dj, &found);
    if (r != FR_OK) {
        return r;
    }
    if (!found && n) {
        // A free entry in the root for the label.
        Reg reg{};
        reg.need = 1;
        Item it;
        DIR scan;
        dir_root(fs, &scan);
        r = dir_sdi(&scan, 0);
        if (r == FR_OK) {
            do {
                r = dir_read(&scan, &it, nullptr, &reg);
                if (r == FR_OK) {
                    r = dir_next(&scan, false);
                }
            } while (r == FR_OK);
        }
        if (r != FR_NO_FILE) {
            return r;
        }
        dir_root(fs, &dj);
        if (!reg.have_free) {
            return FR_DENIED;
        }
        r = dir_reserve(&dj, reg.free_idx, 1);
        if (r != FR_OK) {
            return r;
        }
        found = true;
        BYTE* e;
        r = dir_entry(&dj, &e);
        if (r != FR_OK) {
            return r;
        }
        std::memset(e, 0, 32);
    }
    if (found) {
        BYTE* e;
        r = dir_entry(&dj, &e);
        if (r != FR_OK) {
            return r;
        }
        if (exfat) {
            // An empty label stays as an entry of no characters.
            std::memset(e, 0, 32);
            e[0] = 0x83;
            e[1] = BYTE(n);
            for (UINT i = 0; i < n; ++i) {
                st16(e + 2 + i * 2, w[i]);
            }
        } else if (n) {
            std::memset(e, 0, 32);
            std::memcpy(e, oem, 11);
            e[11] = kAttrVol;
            DWORD t = now_stamp();
            st32(e + 22, t);
        } else {
            e[0] = 0xE5;
        }
        fs->wflag = 1;
    }
    if (!exfat) {
        // The boot sector keeps a copy of the label.
        BYTE copy[11];
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a space-padded field, no string
        std::memcpy(copy, n ? oem : reinterpret_cast<const BYTE*>("NO NAME    "), 11);
        if (n && copy[0] == 0x05) {
            copy[0] = 0xE5;
        }
        UINT at = fs->fs_type == FS_FAT32 ? 71 : 43;
        UINT sig_at = fs->fs_type == FS_FAT32 ? 66 : 38;
        LBA_t secs[2] = {fs->volbase, fs->bootsect2};
        for (int i = 0; i < 2; ++i) {
            if (i == 1 && !fs->bootsect2) {
                break;
            }
            r = move_window(fs, secs[i]);
            if (r != FR_OK) {
                return r;
            }
            if (fs->win[sig_at] == 0x29) {
                std::memcpy(fs->win + at, copy, 11);
                fs->wflag = 1;
            }
        }
    }
    return sync_fs(fs);
}
