// Volumes: drive prefixes, the sector window, mounting FAT and exFAT boot sectors, free space.
#include "ff_internal.h"

namespace fat {

// Indexed by logical drive number. f_mount fills the slots; a null slot makes get_volume answer
// FR_NOT_ENABLED.
FATFS* g_volumes[FF_VOLUMES];
namespace {
// Raised at each successful mount and copied to fs->id, so a remounted volume gets a different id,
// until the 16 bits wrap.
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

// Returns the drive number, 0 when there is no prefix, or -1 for a bad one. Only a valid prefix
// moves *path: "1:/a" gives 1 and leaves "/a", while "/a" gives 0 and stays as it is.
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
        // Rejects ":" without digits and more than two digits, which also keeps v at 99 or less.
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

// Writes the window back if it was changed. wflag is cleared only after both writes succeed, so
// after an error the sector still counts as unsaved and a later call writes it again.
FRESULT sync_window(FATFS* fs) {
    if (!fs->wflag) {
        return FR_OK;
    }
    LBA_t s = fs->winsect;
    if (disk_write(fs->pdrv, fs->win, s, 1) != RES_OK) {
        return FR_DISK_ERR;
    }
    // A sector of the first FAT is also written to the second, one FAT length further on. With
    // fatbase 32 and fsize 100, sector 40 goes to 140 as well.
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
    // The changed sector has to reach the disk before the buffer is reused. If that fails, the
    // window still holds the old sector and nothing is lost.
    FRESULT r = sync_window(fs);
    if (r != FR_OK) {
        return r;
    }
    if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        // A failed read may have overwritten part of the buffer. Marking the window as empty
        // forces a real read next time, even for the sector it held before.
        fs->winsect = kNoSector;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

// The order matters: the window's own change goes out first, then FSInfo through the same window,
// and the driver is told to flush last, when no write is pending.
FRESULT sync_fs(FATFS* fs) {
    FRESULT r = sync_window(fs);
    if (r != FR_OK) {
        return r;
    }
    // Bit 0 of fsi_flag means that FSInfo is out of date, bit 7 that it must not be used. Only
    // 0x01, dirty and usable, leads to a write.
    if (fs->fs_type == FS_FAT32 && (fs->fsi_flag & 0x81) == 0x01 && fs->fsisect) {
        // FSInfo: free count (known or "unknown") and the next-free hint.
        r = move_window(fs, fs->fsisect);
        if (r != FR_OK) {
            return r;
        }
        BYTE* w = fs->win;
        // The signatures are tested again before writing, so a sector that no longer looks like
        // FSInfo is not overwritten. The dirty bit is dropped in either case.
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

namespace {

// ---------------------------------------------------------------------------------------------
// Mount

// 0: FAT boot sector, 1: exFAT boot sector, 2: signature but no file system, 3: neither, 4: error
int check_fs(FATFS* fs, LBA_t sect) {
    // Discards whatever the window held. A wflag left over from an earlier use would make
    // move_window write stale data to the disk, and a leftover winsect could skip the read.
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
    // A jump opcode and the signature alone are not enough, so the main fields must make sense
    // too. spc & (spc - 1) is zero only for powers of two: 8 & 7 is 0, but 6 & 5 is 4. mount_fat
    // relies on spc not being zero, as it divides by it.
    if (sig && (w[0] == 0xEB || w[0] == 0xE9 || w[0] == 0xE8)) {
        WORD bps = ld16(w + 11);
        BYTE spc = w[13];
        if (bps == sector_size(fs) && spc && !(spc & (spc - 1)) && ld16(w + 14) &&
            (w[16] == 1 || w[16] == 2) && (ld16(w + 19) || ld32(w + 32)) &&
            (ld16(w + 22) || ld32(w + 36))) {
            return 0;
        }
    }
    // A partition table ends in the same signature, so kind 2 tells find_boot_sector that a search
    // through the partitions is worthwhile.
    return sig ? 2 : 3;
}

// Checks an exFAT boot sector (in the window) and its boot region checksum, and takes the
// volume's geometry from it. `room`: sectors from bsect to the end of the partition or of the
// drive (0: not known).
FRESULT exfat_geometry(FATFS* fs, LBA_t bsect, QWORD room) {
    BYTE* w = fs->win;
    WORD ss = sector_size(fs);
    // exFAT keeps these bytes zero. They cover the place of the FAT parameter block, so a sector
    // with FAT values there is refused.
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
    // The volume must span at least 1 MiB, which is 2048 sectors of 512 bytes.
    if (vlen < (1u << 20) / ss || (room && vlen > room)) {
        return FR_NO_FILESYSTEM;
    }
    // The sum is taken in 64 bits so that it cannot wrap. heap_ofs < vlen must hold before the
    // next test, which subtracts one from the other.
    if (fat_ofs < 24 || fat_len == 0 || QWORD(fat_ofs) + fat_len > heap_ofs || heap_ofs >= vlen) {
        return FR_NO_FILESYSTEM;
    }
    // The clusters must fit behind heap_ofs, and the FAT must hold four bytes for each of ncl + 2
    // entries: 1000 clusters need 4008 bytes, so 8 sectors of 512. The upper limit on ncl also
    // keeps ncl + 2 from wrapping.
    if (ncl == 0 || ncl > 0xFFFFFFF5u || (QWORD(ncl) << csh) > vlen - heap_ofs ||
        QWORD(ncl + 2) * 4 > QWORD(fat_len) * ss) {
        return FR_NO_FILESYSTEM;
    }
    if (root < 2 || root >= ncl + 2) {
        return FR_NO_FILESYSTEM;
    }
    // Boot region checksum (sectors 0-10 against sector 11).
    DWORD sum = 0;
    // These reads replace the boot sector in the window that w points to, so every field needed
    // below has been copied to a local by now.
    for (UINT i = 0; i < 11; ++i) {
        if (move_window(fs, bsect + i) != FR_OK) {
            return FR_DISK_ERR;
        }
        sum = xboot_checksum_add(sum, fs->win, ss, i == 0);
    }
    if (move_window(fs, bsect + 11) != FR_OK) {
        return FR_DISK_ERR;
    }
    // Sector 11 repeats the 32-bit sum over its whole length, and each copy has to match.
    for (UINT i = 0; i < ss; i += 4) {
        if (ld32(fs->win + i) != sum) {
            return FR_NO_FILESYSTEM;
        }
    }
    fs->csize = WORD(1u << csh);
    fs->n_fats = 1;
    // Cluster numbers start at 2, so this is one past the highest valid number.
    fs->n_fatent = ncl + 2;
    fs->fsize = fat_len;
    fs->volbase = bsect;
    fs->fatbase = bsect + fat_ofs;
    fs->database = bsect + heap_ofs;
    fs->dirbase = root;
    fs->n_rootdir = 0;
    return FR_OK;
}

// Where the root directory of an exFAT volume keeps its allocation bitmap and up-case table.
struct SystemEntries {
    bool have_bitmap = false;
    bool have_upcase = false;
    DWORD bm_clust = 0;
    QWORD bm_len = 0;
    DWORD uc_clust = 0;
    QWORD uc_len = 0;
    DWORD uc_sum = 0;
};

// Walks the root directory until both entries are found, an entry of type 0 marks the end, or a
// call fails. Failures other than a disk error just end the walk, and the last line decides by
// what was found. The first entry of each kind wins.
FRESULT find_system_entries(FATFS* fs, SystemEntries* se) {
    DIR dj;
    dir_root(fs, &dj);
    FRESULT r = dir_sdi(&dj, 0);
    while (r == FR_OK) {
        BYTE* e;
        r = dir_entry(&dj, &e);
        if (r != FR_OK || e[0] == 0) {
            break;
        }
        if (e[0] == 0x81 && !se->have_bitmap && !(e[1] & 1)) {
            se->bm_clust = ld32(e + 20);
            se->bm_len = ld64(e + 24);
            se->have_bitmap = true;
        } else if (e[0] == 0x82 && !se->have_upcase) {
            se->uc_sum = ld32(e + 4);
            se->uc_clust = ld32(e + 20);
            se->uc_len = ld64(e + 24);
            // 128 KiB is one 16-bit word for each of the 65536 characters. The limit also bounds
            // the work of load_upcase.
            if (!valid_clust(fs, se->uc_clust) || se->uc_len == 0 || se->uc_len > 128 * 1024) {
                return FR_NO_FILESYSTEM;
            }
            se->have_upcase = true;
        }
        if (se->have_bitmap && se->have_upcase) {
            break;
        }
        r = dir_next(&dj, false);
    }
    if (r == FR_DISK_ERR) {
        return r;
    }
    return se->have_bitmap && se->have_upcase ? FR_OK : FR_NO_FILESYSTEM;
}

// The bitmap is used as one run of sectors: its chain must be contiguous.
FRESULT check_bitmap(FATFS* fs, const SystemEntries& se) {
    QWORD cb = clust_bytes(fs);
    DWORD ncl = fs->n_fatent - 2;
    // One bit per cluster, rounded up: 1001 clusters need (1001 + 7) / 8 = 126 bytes. The upper
    // limit keeps the cluster count nbc below within 32 bits.
    if (!valid_clust(fs, se.bm_clust) || se.bm_len < (ncl + 7) / 8 || se.bm_len > QWORD(ncl) * cb) {
        return FR_NO_FILESYSTEM;
    }
    DWORD nbc = DWORD((se.bm_len + cb - 1) / cb);
    if (QWORD(se.bm_clust) + nbc > fs->n_fatent) {
        return FR_NO_FILESYSTEM;
    }
    // Each entry but the last must name the following cluster. For a bitmap of three clusters
    // starting at 2, entry 2 must hold 3 and entry 3 must hold 4, or zero; entry 4 is not looked
    // at.
    for (DWORD k = 0; k + 1 < nbc; ++k) {
        DWORD v;
        FRESULT r = get_fat(fs, se.bm_clust + k, &v);
        if (r != FR_OK || (v != se.bm_clust + k + 1 && v != 0)) {
            // a zero entry is allowed for a bitmap kept without chain
            return r == FR_DISK_ERR ? r : FR_NO_FILESYSTEM;
        }
    }
    fs->bitbase = clst2sect(fs, se.bm_clust);
    return FR_OK;
}

// Reads the volume's up-case table into fs->upcase: names on the volume are compared and hashed
// with it. A table whose checksum is wrong, that maps past the last character or that needs
// more runs than FATFS holds leaves the volume unusable.
FRESULT load_upcase(FATFS* fs, const SystemEntries& se) {
    WORD ss = sector_size(fs);
    UpcaseReader reader(fs->upcase, FF_UPCASE_RUNS);
    DWORD sum = 0;
    QWORD done = 0;
    DWORD c = se.uc_clust;
    // uc_len alone ends the loop, not the end mark of the chain, so even a chain that runs in a
    // circle stops after the stated length.
    while (done < se.uc_len) {
        if (!valid_clust(fs, c)) {
            return FR_NO_FILESYSTEM;
        }
        for (UINT s = 0; s < fs->csize && done < se.uc_len; ++s) {
            if (move_window(fs, clst2sect(fs, c) + s) != FR_OK) {
                return FR_DISK_ERR;
            }
            UINT n = se.uc_len - done < ss ? UINT(se.uc_len - done) : ss;
            for (UINT i = 0; i < n; ++i) {
                sum = checksum_add(sum, fs->win[i]);
            }
            // Sectors have an even size, so no word is split between two of them. If uc_len is
            // odd, its last byte counts in the checksum but is not passed to the reader.
            for (UINT i = 0; i + 1 < n; i += 2) {
                reader.word(ld16(fs->win + i));
            }
            done += n;
        }
        if (done < se.uc_len) {
            DWORD next;
            FRESULT r = get_fat(fs, c, &next);
            if (r != FR_OK) {
                return r == FR_DISK_ERR ? r : FR_NO_FILESYSTEM;
            }
            c = next ? next : c + 1; // a zero entry: the table kept without chain
        }
    }
    // The verdict comes after the whole table is read, when fs->upcase has already been
    // overwritten. n_upcase is set only if the table is accepted.
    if (sum != se.uc_sum || !reader.ok()) {
        return FR_NO_FILESYSTEM;
    }
    fs->n_upcase = WORD(reader.runs());
    return FR_OK;
}

FRESULT mount_exfat(FATFS* fs, LBA_t bsect, QWORD room) {
    FRESULT r = exfat_geometry(fs, bsect, room);
    if (r != FR_OK) {
        return r;
    }
    SystemEntries se;
    fs->fs_type = FS_EXFAT; // provisional, for reading the root and the FAT
    r = find_system_entries(fs, &se);
    if (r == FR_OK) {
        r = check_bitmap(fs, se);
    }
    if (r == FR_OK) {
        r = load_upcase(fs, se);
    }
    // Cleared on success as well: get_volume sets the final type once this returns FR_OK, so a
    // failed mount cannot pass for a mounted volume.
    fs->fs_type = 0;
    return r;
}

FRESULT mount_fat(FATFS* fs, LBA_t bsect, QWORD room) {
    // Expects the boot sector that check_fs accepted to be still in the window. The fields are
    // read from there until the FSInfo read near the end replaces it.
    const BYTE* w = fs->win;
    WORD ss = sector_size(fs);
    // The 16-bit fields for FAT size and total sectors are zero when the value is in the 32-bit
    // field instead.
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
    // The root directory has to fill whole sectors. With 512-byte sectors of 16 entries each, 512
    // entries make 32 sectors, while 500 are refused.
    if (nroot % (ss / 32)) {
        return FR_NO_FILESYSTEM;
    }
    QWORD sysect = QWORD(rsv) + QWORD(fatsz) * nf + nroot / (ss / 32);
    // Without tot > sysect the subtraction below would wrap to a huge cluster count.
    if (tot <= sysect || (room && tot > room)) {
        return FR_NO_FILESYSTEM;
    }
    DWORD ncl = DWORD((tot - sysect) / spc);
    if (ncl == 0 || ncl > 0x0FFFFFF5) {
        return FR_NO_FILESYSTEM;
    }
    // The cluster count alone decides the type: 4084 is still FAT12, 4085 is FAT16, 65524 is still
    // FAT16 and 65525 is FAT32.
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
        // On FAT32 dirbase is a cluster number; on FAT12 and FAT16 it is the sector where the
        // fixed root directory starts.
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
            // With 100 sectors per FAT and FAT 1 active, fatbase moves on by 100. n_fats = 1 then
            // keeps sync_window from writing a second copy. database was set before and still
            // allows for all the FATs.
            fs->fatbase += QWORD(act) * fatsz;
            fs->n_fats = 1;
        }
        WORD fsi = ld16(w + 48);
        // The sector must lie in the reserved area. Otherwise 0 is stored, which sync_fs takes as
        // no FSInfo.
        fs->fsisect = (fsi && fsi < rsv) ? bsect + fsi : 0;
        WORD bk = ld16(w + 50);
        fs->bootsect2 = (bk && bk != 0xFFFF && bk < rsv) ? bsect + bk : 0;
    } else {
        if (nroot == 0) {
            return FR_NO_FILESYSTEM;
        }
        fs->dirbase = fs->fatbase + QWORD(fatsz) * nf;
        // A FAT12 entry takes one and a half bytes, rounded up: 341 entries need (1023 + 1) / 2 =
        // 512 bytes.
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
    // Unusable until the three signatures below have been found; then the flag drops to 0 and
    // sync_fs may update the sector.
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
            // Values out of range, 0xFFFFFFFF for "unknown" among them, are ignored and the field
            // keeps its unknown mark.
            if (fc <= ncl) {
                fs->free_clst = fc;
            }
            if (nx >= 2 && nx < fs->n_fatent) {
                fs->last_clst = nx;
            }
        }
    }
    // Set last, so that each error return above leaves the volume unmounted.
    fs->fs_type = type;
    return FR_OK;
}

// The boot sector of a volume: where it is, its kind (check_fs) and the sectors from it to the
// end of its partition or of the drive, which the volume may not exceed (0: not known).
struct BootSector {
    LBA_t sect = 0;
    int fmt = 3;
    QWORD room = 0;
};

// Takes the smaller of the partition's size and what the drive has left after start; a size of 0
// does not count as a limit. Start 2048, size 100000 and a drive of 50000 sectors give 47952.
QWORD room_from(LBA_t start, QWORD part_size, LBA_t drive_sectors) {
    QWORD room = part_size;
    if (drive_sectors) {
        QWORD left = drive_sectors > start ? drive_sectors - start : 0;
        if (!room || left < room) {
            room = left;
        }
    }
    return room;
}

// Finds the boot sector of the volume: partition `part` (1-4) of the MBR, or with part 0 the
// drive itself (no partition table) or the first partition holding a volume.
FRESULT find_boot_sector(FATFS* fs, BYTE part, LBA_t nsec, BootSector* bs) {
    bs->fmt = check_fs(fs, 0);
    if (bs->fmt == 4) {
        return FR_DISK_ERR;
    }
    if (part == 0 && bs->fmt <= 1) {
        bs->room = nsec;
        return FR_OK;
    }
    if (part == 0) {
        if (bs->fmt != 2) {
            return FR_NO_FILESYSTEM;
        }
        // The table is copied first because check_fs loads each candidate into the same window and
        // so overwrites it.
        DWORD starts[4];
        DWORD sizes[4];
        for (int i = 0; i < 4; ++i) {
            const BYTE* pe = fs->win + 446 + 16 * i;
            // A slot of type 0 is unused. Its start becomes 0, which the search below skips.
            starts[i] = pe[4] ? ld32(pe + 8) : 0;
            sizes[i] = ld32(pe + 12);
        }
        bs->fmt = 3;
        for (int i = 0; i < 4 && bs->fmt > 1; ++i) {
            if (starts[i]) {
                bs->sect = starts[i];
                bs->room = room_from(starts[i], sizes[i], nsec);
                bs->fmt = check_fs(fs, bs->sect);
                // A read error ends the search at once, even if a later partition could hold a
                // volume.
                if (bs->fmt == 4) {
                    return FR_DISK_ERR;
                }
            }
        }
        return bs->fmt > 1 ? FR_NO_FILESYSTEM : FR_OK;
    }
    if (part > 4 || ld16(fs->win + 510) != 0xAA55) {
        return FR_NO_FILESYSTEM;
    }
    const BYTE* pe = fs->win + 446 + 16 * (part - 1);
    // Type 0 is an unused slot and 0xEE the protective entry of a GPT disk, which covers the drive
    // and is no volume.
    if (pe[4] == 0 || pe[4] == 0xEE || ld32(pe + 8) == 0) {
        return FR_NO_FILESYSTEM;
    }
    bs->sect = ld32(pe + 8);
    DWORD psize = ld32(pe + 12);
    // The sum is taken in 64 bits, as start and size may exceed 32 bits together.
    if (nsec && bs->sect + QWORD(psize) > nsec) {
        return FR_NO_FILESYSTEM;
    }
    bs->room = room_from(bs->sect, psize, nsec);
    bs->fmt = check_fs(fs, bs->sect);
    if (bs->fmt == 4) {
        return FR_DISK_ERR;
    }
    return bs->fmt > 1 ? FR_NO_FILESYSTEM : FR_OK;
}

} // namespace

// Resolves the drive prefix, moves *path past it and mounts the volume if that is still to be
// done. When no object is registered for the drive, *rfs is set to null.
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
    // A mounted volume is used as it is while the drive stays initialized. If the driver reports
    // STA_NOINIT, the code falls through and mounts again from the start.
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
    // Without a sector count, nsec 0 means "not known" and the tests against the drive's size are
    // skipped.
    if (disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &nsec) != RES_OK) {
        nsec = 0;
    }
    fs->wflag = 0;
    // The exFAT, FAT12 and FAT16 paths do not set these two sectors, so values from an earlier
    // mount of this object have to be cleared here.
    fs->fsisect = 0;
    fs->bootsect2 = 0;
    BootSector bs;
    FRESULT r = find_boot_sector(fs, part, nsec, &bs);
    if (r != FR_OK) {
        return r;
    }
    r = bs.fmt == 1 ? mount_exfat(fs, bs.sect, bs.room) : mount_fat(fs, bs.sect, bs.room);
    if (r != FR_OK) {
        fs->fs_type = 0;
        return r;
    }
    if (bs.fmt == 1) {
        fs->fs_type = FS_EXFAT;
        fs->last_clst = 0xFFFFFFFF;
        fs->free_clst = 0xFFFFFFFF;
        fs->fsi_flag = 0x80;
    }
    // Even a count taken from FSInfo is treated as an estimate: the first f_getfree after a mount
    // counts anew.
    fs->free_exact = 0;
    fs->id = ++g_mount_id;
    return FR_OK;
}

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
    // The object registered so far loses its mounted state, also when it is the one being
    // registered again.
    if (cur) {
        cur->fs_type = 0;
    }
    if (fs) {
        // The next get_volume tests fs_type, so it must be zero even if the caller's memory was
        // not initialized.
        fs->fs_type = 0;
        fs->ldrv = BYTE(vol);
    }
    g_volumes[vol] = fs;
    // With an opt other than 1 the disk is not touched; the mount happens at the first call that
    // needs the volume. A null fs only frees the slot.
    if (!fs || opt != 1) {
        return FR_OK;
    }
    // Starts again from the full path because get_volume parses the prefix itself. p is already
    // past it: for "1:" it points at an empty string, which would select drive 0.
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
    // Counting can be slow, so it is done only while free_exact is zero.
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
