// Directories: creating, removing and updating items.
#include "ff_internal.h"

namespace fat {

namespace {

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

} // namespace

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

namespace {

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

} // namespace

namespace {

// The scan saw no free entry: the directory is full up to its chain end. The new item goes
// right after its entries (a fixed root cannot grow).
FRESULT free_index_at_end(DIR* dp, Reg* reg) {
    DWORD n = 0;
    DIR t = *dp;
    FRESULT r = dir_sdi(&t, 0);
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
    return FR_OK;
}

// Builds the exFAT entry set of `ne` entries for the name in fs->lfnbuf in fs->dirbuf.
void xbuild_set(FATFS* fs, const NewItem* ni, UINT ne) {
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
    st16(d + 32 + 4, xname_hash(fs, fs->lfnbuf, fs->lfnlen));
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
}

FRESULT xdir_register(DIR* dp, const Reg* reg, const NewItem* ni, Item* it) {
    FATFS* fs = dp->obj.fs;
    UINT ne = reg->need;
    xbuild_set(fs, ni, ne);
    const BYTE* d = fs->dirbuf;
    DWORD blk = dp->dptr;
    FRESULT r = xdir_store(dp, d, ne);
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

// Whether an item of the directory has the short name `sfn`.
FRESULT sfn_in_use(const DIR* dp, const BYTE* sfn, bool* used) {
    *used = false;
    DIR s = *dp;
    FRESULT r = dir_sdi(&s, 0);
    while (r == FR_OK) {
        BYTE* e;
        r = dir_entry(&s, &e);
        if (r != FR_OK) {
            return r;
        }
        if (e[0] == 0) {
            break;
        }
        if (e[0] != 0xE5 && (e[11] & 0x3F) != kAttrLfn && std::memcmp(e, sfn, 11) == 0) {
            *used = true;
            break;
        }
        r = dir_next(&s, false);
    }
    return r == FR_NO_FILE ? FR_OK : r;
}

// Every small number is taken: the base comes from a hash of the long name, looked up until
// it is free.
FRESULT hashed_sfn(DIR* dp, const Reg* reg, BYTE* sfn) {
    FATFS* fs = dp->obj.fs;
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
        bool used;
        FRESULT r = sfn_in_use(dp, sfn, &used);
        if (r != FR_OK) {
            return r;
        }
        if (!used) {
            return dir_sdi(dp, reg->free_idx);
        }
    }
}

// The short name of the new item and its case byte: the name itself when it is a plain 8.3
// name, else the first free numbered alias. *need_lfn: long-name entries go before it.
FRESULT pick_sfn(DIR* dp, const Reg* reg, BYTE* sfn, BYTE* nt, bool* need_lfn) {
    Reg tmp = *reg;
    make_sfn(dp->obj.fs, sfn, nt, need_lfn, &tmp);
    if (!*need_lfn) {
        return FR_OK;
    }
    *nt = 0;
    DWORD n = 1;
    while (n < 1024 && (reg->used[n / 8] >> (n % 8) & 1)) {
        ++n;
    }
    if (n < 1024) {
        numbered_sfn(reg, n, sfn);
        return FR_OK;
    }
    return hashed_sfn(dp, reg, sfn);
}

// Writes the short entry of a new FAT item (or of a renamed one, keeping its bytes 11..31).
void put_short_entry(BYTE* e, const NewItem* ni, const BYTE* sfn, BYTE nt) {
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

FRESULT fdir_register(DIR* dp, const Reg* reg, const NewItem* ni, Item* it) {
    FATFS* fs = dp->obj.fs;
    BYTE sfn[11];
    BYTE nt;
    bool need_lfn;
    FRESULT r = pick_sfn(dp, reg, sfn, &nt, &need_lfn);
    if (r != FR_OK) {
        return r;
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
            put_lfn_entry(e, fs->lfnbuf, fs->lfnlen, BYTE(nl - i), i == 0, sum);
        } else {
            put_short_entry(e, ni, sfn, nt);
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

} // namespace

// Registers the name in fs->lfnbuf in dp (searched with `reg`). `it` describes the new item.
FRESULT dir_register(DIR* dp, Reg* reg, const NewItem* ni, Item* it) {
    FRESULT r = reg->have_free ? FR_OK : free_index_at_end(dp, reg);
    if (r == FR_OK) {
        r = dir_reserve(dp, reg->free_idx, reg->need);
    }
    if (r != FR_OK) {
        return r;
    }
    if (dp->obj.fs->fs_type == FS_EXFAT) {
        return xdir_register(dp, reg, ni, it);
    }
    return fdir_register(dp, reg, ni, it);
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

} // namespace fat
