// Directories: the entry cursor, reading and finding items, the path walk.
#include "ff_internal.h"

namespace fat {

// ---------------------------------------------------------------------------------------------
// Directory cursor. DIR::dptr is the entry index, DIR::sect the sector holding it (0 after the
// end).

bool is_fixed_root(const DIR* dp) {
    return dp->obj.sclust == 0;
}

namespace {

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

} // namespace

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
// Reading items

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

namespace {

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

// exFAT: when the stream entry of the set at the cursor (a file entry of `sc` secondaries)
// carries another name hash than `key_hash`, steps over the set without reading it. *skipped
// tells whether it did; the cursor then rests on the entry after the set.
FRESULT xskip_other_name(DIR* dp, UINT sc, WORD key_hash, bool* skipped) {
    *skipped = false;
    DIR peek = *dp;
    FRESULT r = dir_next(&peek, false);
    if (r == FR_NO_FILE) {
        return FR_OK; // the set is cut short: reading it reports that
    }
    if (r != FR_OK) {
        return r;
    }
    BYTE* s;
    r = dir_entry(&peek, &s);
    if (r != FR_OK) {
        return r;
    }
    if (s[0] != 0xC0 || ld16(s + 4) == key_hash || sc < 2 || sc > 18) {
        return FR_OK;
    }
    *dp = peek;
    for (UINT i = 1; i < sc; ++i) {
        r = dir_next(dp, false);
        if (r == FR_NO_FILE) {
            return FR_INT_ERR;
        }
        if (r != FR_OK) {
            return r;
        }
    }
    *skipped = true;
    r = dir_next(dp, false);
    return r == FR_NO_FILE ? FR_OK : r;
}

FRESULT xdir_read(DIR* dp, Item* it, const WORD* key_hash, Reg* reg) {
    for (;;) {
        if (!dp->sect) {
            return FR_NO_FILE;
        }
        BYTE* e;
        FRESULT r = dir_entry(dp, &e);
        if (r != FR_OK) {
            return r;
        }
        const BYTE type = e[0];
        if (type == 0) {
            reg_at_end(reg, dp->dptr);
            dp->sect = 0;
            return FR_NO_FILE;
        }
        reg_track_free(reg, dp->dptr, !(type & 0x80));
        if (type == 0x85) {
            it->blk = dp->dptr;
            bool skipped = false;
            if (key_hash) {
                r = xskip_other_name(dp, e[1], *key_hash, &skipped);
                if (r != FR_OK) {
                    return r;
                }
            }
            if (!skipped) {
                return xload_set(dp, it);
            }
            continue;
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

// A FAT long name being gathered from its entries, which come last part first.
struct LfnScan {
    BYTE ord = 0xFF; // order number of the entry read last; 0xFF: no name under way
    BYTE sum = 0;    // checksum of the short name the long name belongs to
    UINT len = 0;    // length of the name
};

// The entry with the "last" flag starts a name of `n` parts; it holds the name's end.
void lfn_start(FATFS* fs, const BYTE* e, LfnScan* ls) {
    const BYTE n = e[0] & 0x3F;
    if (n < 1 || n > 20 || e[12] != 0 || ld16(e + 26) != 0) {
        ls->ord = 0xFF;
        return;
    }
    ls->ord = n;
    ls->sum = e[13];
    ls->len = n * 13u;
    for (int k = 0; k < 13; ++k) {
        WCHAR w = ld16(e + kLfnOfs[k]);
        if (w == 0) {
            ls->len = (n - 1) * 13u + k;
            break;
        }
        if ((n - 1) * 13u + k < FF_MAX_LFN) {
            fs->itembuf[(n - 1) * 13 + k] = w;
        }
    }
    if (ls->len > FF_MAX_LFN || ls->len == 0) {
        ls->ord = 0xFF;
    }
}

// The next part of the name under way, or the end of it when the entry does not follow.
void lfn_continue(FATFS* fs, const BYTE* e, LfnScan* ls) {
    const BYTE n = e[0] & 0x3F;
    if (ls->ord == 0xFF || n != ls->ord - 1 || e[13] != ls->sum || n < 1) {
        ls->ord = 0xFF;
        return;
    }
    ls->ord = n;
    for (int k = 0; k < 13; ++k) {
        UINT pos = (n - 1) * 13u + k;
        WCHAR w = ld16(e + kLfnOfs[k]);
        if (pos < ls->len) {
            if (w == 0) {
                ls->ord = 0xFF; // terminator inside the name
                break;
            }
            fs->itembuf[pos] = w;
        }
    }
}

// The short entry at the cursor ends an item: with the long name gathered before it when that
// one is complete and belongs to it, else with its short name.
FRESULT fat_item_named(DIR* dp, const BYTE* e, const LfnScan& ls, Item* it) {
    FATFS* fs = dp->obj.fs;
    const bool lfn_ok = ls.ord == 1 && sfn_sum(e) == ls.sum;
    if (!lfn_ok) {
        it->blk = dp->dptr;
    }
    FRESULT r = fat_item(dp, e, it);
    if (r != FR_OK) {
        return r;
    }
    it->lfn = lfn_ok;
    it->nent = BYTE(dp->dptr - it->blk + 1);
    fs->itemlen = lfn_ok ? WORD(ls.len) : WORD(sfn_text(e, fs->itembuf));
    return FR_OK;
}

FRESULT fdir_read(DIR* dp, Item* it, Reg* reg) {
    FATFS* fs = dp->obj.fs;
    LfnScan ls;
    for (;;) {
        if (!dp->sect) {
            return FR_NO_FILE;
        }
        BYTE* e;
        FRESULT r = dir_entry(dp, &e);
        if (r != FR_OK) {
            return r;
        }
        const BYTE c = e[0];
        if (c == 0) {
            reg_at_end(reg, dp->dptr);
            dp->sect = 0;
            return FR_NO_FILE;
        }
        const BYTE a = e[11] & 0x3F;
        reg_track_free(reg, dp->dptr, c == 0xE5);
        const bool dot = c == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '));
        if (c == 0xE5 || (a != kAttrLfn && ((a & kAttrVol) || dot))) {
            ls.ord = 0xFF; // deleted entries, volume labels and the dot entries name no item
        } else if (a == kAttrLfn) {
            if (c & 0x40) {
                it->blk = dp->dptr;
                lfn_start(fs, e, &ls);
            } else {
                lfn_continue(fs, e, &ls);
            }
        } else {
            reg_track_sfn(reg, e);
            return fat_item_named(dp, e, ls, it);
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

} // namespace

// Reads the next item at or after the cursor. On success the cursor rests on the item's last entry
// and its name is in fs->itembuf. FR_NO_FILE at the end. With `key`, sets of another hash are
// skipped without being read (exFAT), and free entries and short names are tracked into `reg`.
FRESULT dir_read(DIR* dp, Item* it, const WORD* key_hash, Reg* reg) {
    if (dp->obj.fs->fs_type == FS_EXFAT) {
        return xdir_read(dp, it, key_hash, reg);
    }
    return fdir_read(dp, it, reg);
}

namespace {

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
        hash = xname_hash(fs, fs->lfnbuf, fs->lfnlen);
    }
    for (;;) {
        r = dir_read(dp, it, fs->fs_type == FS_EXFAT ? &hash : nullptr, reg);
        if (r != FR_OK) {
            return r;
        }
        if (same_name(fs, fs->itembuf, fs->itemlen, fs->lfnbuf, fs->lfnlen)) {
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
            if (same_name(fs, s, n, fs->lfnbuf, fs->lfnlen)) {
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

} // namespace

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
                    DWORD forbid) {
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
// Items as file information and objects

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

} // namespace fat
