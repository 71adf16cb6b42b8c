// FAT entries, cluster chains and the exFAT allocation bitmap.
#include "ff_internal.h"

namespace fat {

// Raw FAT entry (FAT32 masked to 28 bits).
FRESULT get_fat(FATFS* fs, DWORD c, DWORD* val) {
    // Cluster numbers index the FAT directly, so an invalid one is stopped before it selects a
    // sector outside the table.
    if (!valid_clust(fs, c)) {
        return FR_INT_ERR;
    }
    WORD ss = sector_size(fs);
    FRESULT r;
    switch (fs->fs_type) {
    case FS_FAT12: {
        // FAT12 packs two entries into three bytes. Cluster 5 starts at byte 5 + 2 = 7 and, being
        // odd, takes the upper 12 bits of bytes 7 and 8; cluster 4 takes the lower 12 bits of
        // bytes 6 and 7.
        DWORD bc = c + c / 2;
        r = move_window(fs, fs->fatbase + bc / ss);
        if (r != FR_OK) {
            return r;
        }
        DWORD w = fs->win[bc % ss];
        ++bc;
        // The second byte may lie in the next sector: with 512-byte sectors, cluster 341 uses
        // bytes 511 and 512. The first byte is already saved in w because the window may be
        // replaced here.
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
        // With 512-byte sectors one sector holds 128 entries, so cluster 200 is in FAT sector 1 at
        // offset 800 % 512 = 288.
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

namespace {

// Changes one entry in the sector window and marks it dirty; callers do the final sync. The value
// itself is not checked, so links, end marks and 0 for free all pass through here.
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
        // Each FAT12 entry shares a byte with its neighbour, whose half must survive. Storing
        // 0xABC for cluster 5 puts 0xC in the upper half of byte 7 and 0xAB in byte 8; for cluster
        // 4 it puts 0xBC in byte 6 and 0xA in the lower half of byte 7.
        BYTE* p = fs->win + bc % ss;
        *p = (c & 1) ? BYTE((*p & 0x0F) | (val << 4 & 0xF0)) : BYTE(val);
        // Must be set before the next move_window, or the first half would be lost when the entry
        // crosses into another sector.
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
            // The top four bits of a FAT32 entry are reserved and are written back as they were
            // found.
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

// This is the one value written to end a chain. When reading, use is_eoc instead, since FAT
// volumes may carry other end values.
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

// FAT types accept a range of eight end values, for example 0xFF8 to 0xFFF on FAT12, while exFAT
// has just one.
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

} // namespace

// Next cluster of a chain: *next = 0 at the end of the chain.
FRESULT fat_next(FATFS* fs, DWORD c, DWORD* next) {
    DWORD v;
    FRESULT r = get_fat(fs, c, &v);
    if (r != FR_OK) {
        return r;
    }
    // The end test comes first because end marks are not valid cluster numbers and would otherwise
    // be reported as corruption.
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
    // create_chain writes no FAT entries for such an object, so the FAT must not be consulted; the
    // next cluster is simply c + 1.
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

namespace {

// Bit 0 of the bitmap stands for cluster 2, so cluster 12 is bit 10, found in byte 1 at bit 2.
// There is no range check here; the caller has to pass a valid cluster.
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
    // Comparing n with the remaining clusters avoids the overflow that c + n could produce.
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
        // With check on, this catches a cluster that is already in the wanted state, such as one
        // about to be allocated twice.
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
    // Callers pass "last cluster + 1", which can lie past the end of the volume; the search then
    // begins at cluster 2.
    if (!valid_clust(fs, start)) {
        start = 2;
    }
    DWORD c = start;
    WORD ss = sector_size(fs);
    // i counts the clusters examined, not the position, so the loop ends after one full round
    // wherever it started.
    for (DWORD i = 0; i < n;) {
        if (fs->fs_type == FS_EXFAT) {
            DWORD b = c - 2;
            FRESULT r = move_window(fs, fs->bitbase + b / 8 / ss);
            if (r != FR_OK) {
                return r;
            }
            BYTE v = fs->win[b / 8 % ss];
            // A full byte on a byte boundary lets eight used clusters be skipped at once.
            if (v == 0xFF && b % 8 == 0) {
                DWORD step = 8;
                // The skip stops at the end of the volume. With n_fatent 15 and c 10, only 5
                // clusters remain, so c becomes 15 and wraps to 2 below.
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

// Adjusts the cached free count, negative for allocation and positive for release. A count above
// the number of clusters means unknown and is left alone.
void note_alloc(FATFS* fs, long delta) {
    if (fs->free_clst <= fs->n_fatent - 2) {
        fs->free_clst = DWORD(long(fs->free_clst) + delta);
        // Catches a cached count that was wrong: 0 minus 1 becomes 0xFFFFFFFF, so the count turns
        // to unknown and is no longer treated as exact.
        if (fs->free_clst > fs->n_fatent - 2) {
            fs->free_clst = 0xFFFFFFFF;
            fs->free_exact = 0;
        }
    }
    fs->fsi_flag |= 0x01;
}

} // namespace

// Appends a cluster to an object whose last cluster is `last` (0: the object has none yet).
// *nc = 0 when the volume is full.
FRESULT create_chain(FFOBJID* obj, DWORD last, DWORD* nc) {
    // Changes obj->stat but neither obj->sclust nor obj->objsize, which the caller has to set. A
    // full volume gives FR_OK with *nc = 0, so both must be tested.
    FATFS* fs = obj->fs;
    *nc = 0;
    // Only an exact count may skip the search; an estimate of 0 could refuse space that exists.
    if (fs->free_exact && fs->free_clst == 0) {
        return FR_OK;
    }
    DWORD c = 0;
    FRESULT r;
    if (last) {
        // Prefer the cluster right after the last one.
        DWORD want = last + 1;
        // Taking the neighbour keeps files contiguous, which on exFAT also avoids having to write
        // a FAT chain.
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
        // A first cluster is searched for from just past the latest allocation, which avoids
        // rescanning the used area from the start.
        DWORD start = last ? last + 1 : fs->last_clst + 1;
        r = find_free(fs, start, &c);
        if (r != FR_OK) {
            return r;
        }
        if (!c) {
            // The search went all the way round without a hit, so zero is now an exact count and
            // later calls return early.
            fs->free_clst = 0;
            fs->free_exact = 1;
            return FR_OK;
        }
    }
    // On exFAT the bitmap decides whether a cluster is in use, and the FAT matters only for
    // objects that are not contiguous.
    if (fs->fs_type == FS_EXFAT) {
        r = bitmap_set(fs, c, 1, true, true);
        if (r != FR_OK) {
            return r;
        }
        // A single cluster is contiguous by definition, so the object starts without a chain.
        if (!last) {
            obj->stat |= kStatNoChain;
        } else if (obj->stat & kStatNoChain) {
            // If the new cluster directly follows the last one, nothing is written to the FAT.
            // Otherwise, with clusters 10 to 12 in use and 20 as the new one, the FAT gets 10 to
            // 11, 11 to 12, 12 to 20 and an end mark at 20.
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
                // Cleared only after the whole chain has been written, because from here on
                // readers follow the FAT.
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
        // The new cluster gets its end mark before the old last one links to it, so the chain
        // never leads to a cluster marked free. On FAT types this nonzero entry is also what marks
        // it as used.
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
    // Cuts the kept part off before anything is freed. An object without a chain has no link to
    // cut; its size alone tells where it ends.
    if (prev && !(fs->fs_type == FS_EXFAT && (obj->stat & kStatNoChain))) {
        r = put_fat(fs, prev, eoc_mark(fs));
        if (r != FR_OK) {
            return r;
        }
    }
    if (fs->fs_type == FS_EXFAT && (obj->stat & kStatNoChain)) {
        DWORD cb = clust_bytes(fs);
        // The size is rounded up to whole clusters: 10000 bytes in 4096-byte clusters give 3. With
        // first cluster 20, end is 23, so freeing from c = 21 releases clusters 21 and 22.
        QWORD total = (obj->objsize + cb - 1) / cb;
        // A first cluster can be allocated while the size is still 0, and it must be freed as
        // well.
        if (total == 0) {
            total = 1;
        }
        QWORD end = QWORD(obj->sclust) + total; // one past the last cluster
        if (c < obj->sclust || end > fs->n_fatent || c >= end) {
            return FR_INT_ERR;
        }
        // Runs without the check, so bits that are already clear do not stop the release.
        r = bitmap_set(fs, c, DWORD(end - c), false, false);
        if (r != FR_OK) {
            return r;
        }
        note_alloc(fs, long(end - c));
        return FR_OK;
    }
    DWORD freed = 0;
    // A chain cannot have more links than the volume has clusters, so the bound stops a chain that
    // loops.
    for (DWORD guard = 0; guard < fs->n_fatent; ++guard) {
        DWORD v;
        // The link has to be read before the entry is cleared below, or the rest of the chain
        // could not be found.
        r = get_fat(fs, c, &v);
        if (r != FR_OK) {
            break;
        }
        if (v == 0) {
            r = FR_INT_ERR; // a free cluster inside a chain
            break;
        }
        // On exFAT only the bitmap bit is cleared; the old FAT entries keep their values and mean
        // nothing once the cluster is free.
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
    // Also runs after an error, so that the free count includes the clusters released before the
    // chain broke.
    note_alloc(fs, long(freed));
    return r;
}

// Writes zeros over the sectors of cluster c (directory clusters).
FRESULT clear_cluster(FATFS* fs, DWORD c) {
    // The sector window doubles as the zero buffer, so pending changes in it must reach the disk
    // before it is wiped.
    FRESULT r = sync_window(fs);
    if (r != FR_OK) {
        return r;
    }
    std::memset(fs->win, 0, sizeof(fs->win));
    LBA_t s = clst2sect(fs, c);
    for (UINT i = 0; i < fs->csize; ++i) {
        if (disk_write(fs->pdrv, fs->win, s + i, 1) != RES_OK) {
            // The window now holds zeros that belong to no known sector, so it must not be taken
            // for the sector loaded earlier.
            fs->winsect = kNoSector;
            return FR_DISK_ERR;
        }
    }
    // The zeros in the window equal the last sector written, so it can be labelled as that sector
    // and stays valid.
    fs->winsect = s + fs->csize - 1;
    return FR_OK;
}

// Scans the whole volume and stores an exact free count. A read error returns early and leaves the
// previous count in place.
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
            // The last bitmap byte may be partly unused: 20 clusters need 3 bytes, and only 4 bits
            // of the third one count.
            DWORD nb = (i == bytes - 1 && bits % 8) ? bits % 8 : 8;
            for (DWORD k = 0; k < nb; ++k) {
                if (!((v >> k) & 1)) {
                    ++n;
                }
            }
        }
    } else if (fs->fs_type == FS_FAT12) {
        // FAT12 entries can cross sector borders, so each one goes through get_fat.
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
            // The scan starts at cluster 2, in the middle of a sector, so the first load cannot
            // wait for an offset that is a multiple of the sector size.
            if (c == 2 || off % ss == 0) {
                FRESULT r = move_window(fs, fs->fatbase + off / ss);
                if (r != FR_OK) {
                    return r;
                }
            }
            const BYTE* p = fs->win + off % ss;
            // The reserved top bits are masked as in get_fat, so a free FAT32 entry with some of
            // them set still counts as free.
            DWORD v = esz == 2 ? ld16(p) : (ld32(p) & 0x0FFFFFFF);
            n += v == 0;
        }
    }
    fs->free_clst = n;
    fs->free_exact = 1;
    return FR_OK;
}

} // namespace fat
