// Formatting (f_mkfs) and partitioning (f_fdisk).
#include "ff_internal.h"

namespace fat {
namespace {

// Divided by the sector size wherever it is used, so 4096-byte sectors give a start at sector 256.
constexpr DWORD kFirstPartitionBytes = 1u
                                       << 20; // first partition start: 1 MiB (sector 2048 of 512)

// Zero is not a power of two here, which lets callers reject an unset value with the same test.
bool pow2(QWORD v) {
    return v && !(v & (v - 1));
}

// Boot sector text fields are padded with spaces to their width and carry no terminator.
template <size_t N>
void put_text(BYTE* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
}

// Works for an alignment that is not a power of two as well, but a must not be zero.
// align_up(2049, 8) gives 2056.
QWORD align_up(QWORD v, QWORD a) {
    return (v + a - 1) / a * a;
}

// Packs a sector number as cylinder, head and sector for 255 heads and 63 sectors per track.
// Sector 2048 becomes cylinder 0, head 32, sector 33, since sectors count from 1. Addresses past
// cylinder 1023 saturate to the bytes FE FF FF, and readers then rely on the 32-bit fields that
// put_part stores.
void put_chs(BYTE* p, QWORD lba) {
    QWORD cyl = lba / (255 * 63);
    BYTE head;
    BYTE sec;
    if (cyl > 1023) {
        cyl = 1023;
        head = 254;
        sec = 63;
    } else {
        head = BYTE(lba / 63 % 255);
        sec = BYTE(lba % 63 + 1);
    }
    p[0] = head;
    // The cylinder has ten bits: the upper two share the sector byte and the lower eight fill the
    // next one. Cylinder 600 (0x258) adds 0x80 to the sector byte and leaves 0x58.
    p[1] = BYTE(sec | ((cyl >> 2) & 0xC0));
    p[2] = BYTE(cyl);
}

// Fills slot idx (0 to 3) of the table at byte 446. The end address is inclusive, so size must not
// be zero, and start and size must fit 32 bits; f_mkfs and f_fdisk refuse larger drives before
// they build a table.
void put_part(BYTE* mbr, int idx, BYTE type, QWORD start, QWORD size) {
    BYTE* pe = mbr + 446 + 16 * idx;
    std::memset(pe, 0, 16);
    pe[0] = 0;
    put_chs(pe + 1, start);
    pe[4] = type;
    put_chs(pe + 5, start + size - 1);
    st32(pe + 8, DWORD(start));
    st32(pe + 12, DWORD(size));
}

// Borrows the caller's buffer for all formatting output. put() sends n sectors from the start of
// the buffer, so n must not exceed nsect.
struct Writer {
    BYTE pdrv;
    WORD ss;
    BYTE* buf;
    UINT nsect; // sectors the buffer holds

    FRESULT put(LBA_t s, UINT n = 1) const {
        return disk_write(pdrv, buf, s, n) == RES_OK ? FR_OK : FR_DISK_ERR;
    }
    // Clears the shared buffer, so it must run before a sector is composed there, not after. With
    // nsect = 64, a run of 150 sectors goes out as 64, 64 and 22.
    FRESULT zero(LBA_t s, QWORD n) const {
        std::memset(buf, 0, size_t(nsect) * ss);
        while (n) {
            UINT k = n > nsect ? nsect : UINT(n);
            FRESULT r = put(s, k);
            if (r != FR_OK) {
                return r;
            }
            s += k;
            n -= k;
        }
        return FR_OK;
    }
};

BYTE mbr_type(BYTE fsty, QWORD sz_vol) {
    switch (fsty) {
    case FS_FAT12:
        return 0x01;
    case FS_FAT16:
        return sz_vol < 0x10000 ? 0x04 : 0x06;
    case FS_FAT32:
        return 0x0C;
    default:
        return 0x07;
    }
}

// Cluster size in sectors by volume size, after the tables Microsoft recommends.
DWORD default_au_fat16(QWORD bytes, WORD ss) {
    // Rows are searched in order and must stay ascending; upto is inclusive and au is in bytes. A
    // 100 MiB volume with 512-byte sectors gets 2048 / 512 = 4 sectors. When a sector is larger
    // than the table's cluster, the quotient is 0 and one sector is used.
    static const struct {
        QWORD upto;
        DWORD au;
    } t[] = {{QWORD(16) << 20, 2048},  {QWORD(128) << 20, 2048}, {QWORD(256) << 20, 4096},
             {QWORD(512) << 20, 8192}, {QWORD(1) << 30, 16384},  {QWORD(2) << 30, 32768}};
    for (const auto& e : t) {
        if (bytes <= e.upto) {
            return e.au / ss ? e.au / ss : 1;
        }
    }
    return 65536 / ss;
}

DWORD default_au_fat32(QWORD bytes, WORD ss) {
    static const struct {
        QWORD upto;
        DWORD au;
    } t[] = {{QWORD(260) << 20, 512},
             {QWORD(8) << 30, 4096},
             {QWORD(16) << 30, 8192},
             {QWORD(32) << 30, 16384}};
    for (const auto& e : t) {
        if (bytes <= e.upto) {
            return e.au / ss ? e.au / ss : 1;
        }
    }
    return 32768 / ss;
}

DWORD default_au_exfat(QWORD bytes, WORD ss) {
    // Unlike in the FAT tables, the bounds are exclusive: exactly 256 MiB already gets 32 KiB
    // clusters. A 64 GiB volume with 512-byte sectors gets 256 sectors.
    DWORD au = bytes < (QWORD(256) << 20) ? 4096 : bytes < (QWORD(32) << 30) ? 32768 : 131072;
    return au / ss ? au / ss : 1;
}

// Where the volume lies on the drive, in sectors: b_vol is its first sector, sz_vol its length and
// sz_blk the alignment wanted for the data area. sz_blk is a power of two from 1 to 32768, which
// f_mkfs and drive_geometry see to.
struct Geometry {
    BYTE pdrv;
    WORD ss;
    QWORD b_vol;
    QWORD sz_vol;
    DWORD sz_blk;
};

FRESULT mkfs_fat(const Geometry& g, const Writer& w, BYTE fmt, DWORD au, BYTE n_fat, UINT n_root,
                 BYTE* out_type) {
    WORD ss = g.ss;
    QWORD bytes = g.sz_vol * ss;
    if (g.sz_vol > 0xFFFFFFFFull) {
        return FR_MKFS_ABORTED;
    }
    // With both FAT families allowed, FAT32 is tried first from 0x40000 sectors up, 128 MiB at 512
    // bytes. The loop below may still switch family when the cluster count does not fit.
    bool fat32 = (fmt & FM_FAT32) && (!(fmt & FM_FAT) || g.sz_vol >= 0x40000);
    BYTE fsty = FS_FAT16;
    DWORD pau = au;
    bool auto_au = pau == 0;
    QWORD n_rsv = 0, fatsz = 0, n_dir = 0, n_clst = 0;
    // Layout for `bits`-wide FAT entries: reserved sectors (padded so that the data area is
    // aligned), FAT size for an upper bound of the cluster count, and the count that fits.
    auto layout = [&](int bits, QWORD& rsv, QWORD& fz, QWORD& count) {
        rsv = bits == 32 ? 32 : 1;
        // Ignoring the FAT's own size overestimates the clusters, so the FAT comes out large
        // enough. Take 65536 sectors of 512 bytes, pau 4, one FAT16 and n_dir 32: guess is 16375
        // and fz 64. With b_vol 2048 and sz_blk 8 the data would start at 2145, so rsv grows from
        // 1 to 8; sys is then 104 and count 16358.
        QWORD guess = (g.sz_vol - rsv - n_dir) / pau;
        QWORD fbytes = bits == 32   ? (guess + 2) * 4
                       : bits == 16 ? (guess + 2) * 2
                                    : ((guess + 2) * 3 + 1) / 2;
        fz = (fbytes + ss - 1) / ss;
        QWORD b_data = g.b_vol + rsv + fz * n_fat + n_dir;
        rsv += (g.sz_blk - b_data % g.sz_blk) % g.sz_blk;
        QWORD sys = rsv + fz * n_fat + n_dir;
        if (sys + pau * 8 > g.sz_vol) {
            return false;
        }
        count = (g.sz_vol - sys) / pau;
        return true;
    };
    // Each pass fixes a cluster size and a FAT family, computes the layout and tests the cluster
    // count, because readers derive the FAT type from that count alone. Resizing and switching
    // could undo each other endlessly, hence the limit on attempts.
    for (int attempt = 0;; ++attempt) {
        if (attempt > 64) {
            return FR_MKFS_ABORTED;
        }
        if (auto_au && pau == 0) {
            pau = fat32 ? default_au_fat32(bytes, ss) : default_au_fat16(bytes, ss);
        }
        // The boot sector stores the cluster size in one byte, and 128 is the largest power of two
        // that fits.
        if (pau == 0 || pau > 128) {
            return FR_MKFS_ABORTED;
        }
        // Must be set before layout runs, which reads n_dir by reference. 512 root entries take 32
        // sectors of 512 bytes; a FAT32 root is an ordinary cluster chain, so it reserves nothing
        // here.
        n_dir = fat32 ? 0 : QWORD(n_root) * 32 / ss;
        bool ok;
        if (fat32) {
            fsty = FS_FAT32;
            ok = layout(32, n_rsv, fatsz, n_clst);
        } else {
            ok = layout(16, n_rsv, fatsz, n_clst);
            fsty = FS_FAT16;
            if (ok && n_clst <= 4084) {
                fsty = FS_FAT12;
                QWORD r2, f2, c2;
                // A 12-bit FAT is smaller, and the space it frees can push the count past 4084,
                // where readers would take the volume for FAT16. In that case the 16-bit layout
                // stays, with a FAT larger than FAT12 needs but a count within its limit.
                if (layout(12, r2, f2, c2) && c2 <= 4084) {
                    n_rsv = r2;
                    fatsz = f2;
                    n_clst = c2;
                }
            }
        }
        if (!ok) {
            if (auto_au && pau > 1) {
                pau /= 2;
                continue;
            }
            return FR_MKFS_ABORTED;
        }
        if (fat32) {
            if (n_clst > 0x0FFFFFF5) {
                if (auto_au && pau < 128) {
                    pau *= 2;
                    continue;
                }
                return FR_MKFS_ABORTED;
            }
            // Below 65525 clusters the volume would be read as FAT16. Halving an automatic cluster
            // size roughly doubles the count; when that is exhausted or the size was requested,
            // FAT12/16 is tried if allowed.
            if (n_clst < 65525) {
                if (auto_au && pau > 1) {
                    pau /= 2;
                    continue;
                }
                if (fmt & FM_FAT) {
                    fat32 = false;
                    // Zero makes the next pass choose the default for the new family; a requested
                    // size is kept.
                    pau = auto_au ? 0 : au;
                    continue;
                }
                return FR_MKFS_ABORTED;
            }
        } else if (n_clst > 65524) {
            if (auto_au && pau < 128) {
                pau *= 2;
                continue;
            }
            if (fmt & FM_FAT32) {
                fat32 = true;
                pau = auto_au ? 0 : au;
                continue;
            }
            return FR_MKFS_ABORTED;
        }
        break;
    }
    if (!(fmt & (fsty == FS_FAT32 ? FM_FAT32 : FM_FAT))) {
        return FR_MKFS_ABORTED;
    }
    QWORD b_fat = g.b_vol + n_rsv;
    QWORD b_dir = b_fat + fatsz * n_fat;
    QWORD b_data = b_dir + n_dir;
    // The start sector takes part, so two partitions formatted within the same time stamp still
    // get different serial numbers.
    DWORD vsn = now_stamp() ^ DWORD(g.b_vol) ^ 0x4D4F5256u;

    // Reserved area, FATs and root directory start out as zeros.
    FRESULT r = w.zero(g.b_vol, n_rsv + fatsz * n_fat + n_dir);
    if (r != FR_OK) {
        return r;
    }
    if (fsty == FS_FAT32) {
        r = w.zero(b_data, pau); // root directory cluster
        if (r != FR_OK) {
            return r;
        }
    }
    // Boot sector
    BYTE* b = w.buf;
    std::memset(b, 0, ss);
    b[0] = 0xEB;
    // The short jump lands on the code placed further down: 2 + 0x58 = 90 for FAT32, 2 + 0x3C = 62
    // otherwise.
    b[1] = fsty == FS_FAT32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    put_text(b + 3, "MSWIN4.1");
    st16(b + 11, ss);
    b[13] = BYTE(pau);
    // Fits 16 bits because alignment padding stays below 32768 sectors.
    st16(b + 14, WORD(n_rsv));
    b[16] = n_fat;
    st16(b + 17, WORD(fsty == FS_FAT32 ? 0 : n_dir * ss / 32));
    // Only one of the two size fields is filled; the other stays zero, which tells readers to use
    // its counterpart.
    if (g.sz_vol < 0x10000) {
        st16(b + 19, WORD(g.sz_vol));
    } else {
        st32(b + 32, DWORD(g.sz_vol));
    }
    b[21] = 0xF8;
    st16(b + 24, 63);
    st16(b + 26, 255);
    st32(b + 28, DWORD(g.b_vol));
    if (fsty == FS_FAT32) {
        st32(b + 36, DWORD(fatsz));
        // Root directory in cluster 2, FSInfo in sector 1 and the backup boot sector in sector 6.
        // The writes below must agree with these numbers.
        st32(b + 44, 2);
        st16(b + 48, 1);
        st16(b + 50, 6);
        b[64] = 0x80;
        b[66] = 0x29;
        st32(b + 67, vsn);
        put_text(b + 71, "NO NAME    ");
        put_text(b + 82, "FAT32   ");
        b[90] = 0xEB; // boot code: loop for ever
        b[91] = 0xFE;
    } else {
        st16(b + 22, WORD(fatsz));
        b[36] = 0x80;
        b[38] = 0x29;
        st32(b + 39, vsn);
        put_text(b + 43, "NO NAME    ");
        put_text(b + 54, fsty == FS_FAT12 ? "FAT12   " : "FAT16   ");
        b[62] = 0xEB;
        b[63] = 0xFE;
    }
    st16(b + ss - 2, 0xAA55);
    // Larger sectors carry the signature at byte 510 as well as at their end; with 512 bytes both
    // places coincide.
    if (ss > 512) {
        st16(b + 510, 0xAA55);
    }
    r = w.put(g.b_vol);
    if (r == FR_OK && fsty == FS_FAT32) {
        r = w.put(g.b_vol + 6); // backup boot sector
    }
    if (r != FR_OK) {
        return r;
    }
    if (fsty == FS_FAT32) {
        std::memset(b, 0, ss);
        st32(b, 0x41615252);
        st32(b + 484, 0x61417272);
        // The root directory occupies one cluster, so one fewer is free.
        st32(b + 488, DWORD(n_clst - 1));
        st32(b + 492, 2);
        st32(b + 508, 0xAA550000);
        r = w.put(g.b_vol + 1);
        if (r == FR_OK) {
            r = w.put(g.b_vol + 7);
        }
        if (r != FR_OK) {
            return r;
        }
    }
    // First sector of each FAT: media, clean flags, and the FAT32 root directory.
    std::memset(b, 0, ss);
    // Entries 0 and 1 are reserved, and entry 0 repeats the media byte 0xF8. The 12-bit pair fills
    // three bytes, so the fourth stays zero. FAT32 adds an end-of-chain mark for cluster 2, the
    // root.
    if (fsty == FS_FAT12) {
        st32(b, 0x00FFFFF8);
    } else if (fsty == FS_FAT16) {
        st32(b, 0xFFFFFFF8);
    } else {
        st32(b, 0x0FFFFFF8);
        st32(b + 4, 0x0FFFFFFF);
        st32(b + 8, 0x0FFFFFFF);
    }
    for (BYTE i = 0; i < n_fat; ++i) {
        r = w.put(b_fat + fatsz * i);
        if (r != FR_OK) {
            return r;
        }
    }
    *out_type = fsty;
    return FR_OK;
}

// Where an exFAT volume's parts go: FAT, data area, and the clusters of the allocation bitmap,
// the up-case table and the root directory (one cluster), in that order from cluster 2.
struct ExfatLayout {
    BYTE ssh;     // log2 of the sector size
    BYTE csh;     // log2 of the sectors per cluster
    DWORD pau;    // sectors per cluster
    QWORD b_fat;  // first sector of the FAT
    QWORD sz_fat; // sectors of the FAT
    QWORD b_data; // first sector of cluster 2
    QWORD n_clst; // clusters
    QWORD bm_bytes;
    DWORD nb; // clusters of the bitmap
    UINT uc_bytes;
    DWORD uc_sum;
    DWORD nu; // clusters of the up-case table
    DWORD c_bm, c_uc, c_root;
    DWORD used; // clusters in use: bitmap, up-case table, root
    // Cluster numbers start at 2, so c must be at least 2.
    QWORD cluster_sector(DWORD c) const { return b_data + QWORD(c - 2) * pau; }
};

FRESULT exfat_layout(const Geometry& g, DWORD au, ExfatLayout* l) {
    WORD ss = g.ss;
    QWORD bytes = g.sz_vol * ss;
    if (bytes < (QWORD(1) << 20)) {
        return FR_MKFS_ABORTED;
    }
    l->pau = au ? au : default_au_exfat(bytes, ss);
    if (QWORD(l->pau) * ss > (QWORD(32) << 20)) {
        return FR_MKFS_ABORTED;
    }
    l->ssh = 0;
    // Yields exact logarithms only for powers of two: 512 gives 9. drive_geometry and f_mkfs let
    // no other sizes through.
    while ((1u << l->ssh) < ss) {
        ++l->ssh;
    }
    l->csh = 0;
    while ((1u << l->csh) < l->pau) {
        ++l->csh;
    }
    // The two boot regions take 24 sectors, so the FAT starts at least 32 sectors into the volume.
    l->b_fat = align_up(g.b_vol + 32, g.sz_blk);
    // An upper bound again, since the FAT's size is not yet subtracted. A 1 GiB volume at sector
    // 2048 with 512-byte sectors, sz_blk 1 and pau 64 gives guess 32767, a FAT of 257 sectors,
    // b_data 2337 and 32763 clusters; the 4096 bitmap bytes then fit one cluster.
    QWORD guess = (g.sz_vol - (l->b_fat - g.b_vol)) / l->pau;
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): drive_geometry() gives ss >= FF_MIN_SS
    l->sz_fat = ((guess + 2) * 4 + ss - 1) / ss;
    l->b_data = align_up(l->b_fat + l->sz_fat, g.sz_blk);
    if (l->b_data - g.b_vol >= g.sz_vol) {
        return FR_MKFS_ABORTED;
    }
    l->n_clst = (g.sz_vol - (l->b_data - g.b_vol)) / l->pau;
    if (l->n_clst < 16 || l->n_clst > 0x7FFFFFFD) {
        return FR_MKFS_ABORTED;
    }
    QWORD cbytes = QWORD(l->pau) * ss;
    l->bm_bytes = (l->n_clst + 7) / 8;
    l->nb = DWORD((l->bm_bytes + cbytes - 1) / cbytes);
    l->uc_sum = 0;
    // A call without a buffer measures the table and computes its checksum; the contents are
    // produced later by write_exfat_upcase.
    l->uc_bytes = upcase_table(nullptr, 0, 0, &l->uc_sum);
    l->nu = DWORD((l->uc_bytes + cbytes - 1) / cbytes);
    l->c_bm = 2;
    l->c_uc = 2 + l->nb;
    l->c_root = 2 + l->nb + l->nu;
    l->used = l->nb + l->nu + 1;
    // At least one cluster must remain free after the bitmap, the up-case table and the root.
    return l->used + 1 > l->n_clst ? FR_MKFS_ABORTED : FR_OK;
}

// The allocation bitmap: the clusters in use are the first ones.
FRESULT write_exfat_bitmap(const ExfatLayout& l, const Writer& w) {
    BYTE* b = w.buf;
    UINT bufbytes = w.nsect * w.ss;
    QWORD total = QWORD(l.nb) * l.pau * w.ss;
    QWORD s = l.cluster_sector(l.c_bm);
    for (QWORD off = 0; off < total; off += bufbytes) {
        std::memset(b, 0, bufbytes);
        for (UINT i = 0; i < bufbytes; ++i) {
            QWORD byte = off + i;
            for (int k = 0; k < 8; ++k) {
                // Bit 0 of the first byte stands for cluster 2. With three clusters in use the
                // first byte is 0x07 and the rest of the bitmap stays zero.
                if (byte * 8 + k < l.used) {
                    b[i] |= BYTE(1u << k);
                }
            }
            if (byte * 8 >= l.used) {
                break;
            }
        }
        // The last piece may be shorter than the buffer: a 64-sector cluster with a 48-sector
        // buffer is written as 48 and 16.
        UINT n = UINT((total - off) / w.ss < w.nsect ? (total - off) / w.ss : w.nsect);
        FRESULT r = w.put(s + off / w.ss, n);
        if (r != FR_OK) {
            return r;
        }
    }
    return FR_OK;
}

FRESULT write_exfat_upcase(const ExfatLayout& l, const Writer& w) {
    BYTE* b = w.buf;
    UINT bufbytes = w.nsect * w.ss;
    QWORD total = QWORD(l.nu) * l.pau * w.ss;
    QWORD s = l.cluster_sector(l.c_uc);
    for (QWORD off = 0; off < total; off += bufbytes) {
        std::memset(b, 0, bufbytes);
        // The table seldom ends on a cluster boundary; whatever follows it in its last cluster is
        // written as zeros.
        if (off < l.uc_bytes) {
            upcase_table(b, UINT(off), bufbytes, nullptr);
        }
        // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): ss >= FF_MIN_SS, as above
        UINT n = UINT((total - off) / w.ss < w.nsect ? (total - off) / w.ss : w.nsect);
        FRESULT r = w.put(s + off / w.ss, n);
        if (r != FR_OK) {
            return r;
        }
    }
    return FR_OK;
}

// The root directory: an empty volume label first (as other formatters write it), then the
// allocation bitmap and the up-case table.
FRESULT write_exfat_root(const ExfatLayout& l, const Writer& w) {
    QWORD s = l.cluster_sector(l.c_root);
    // Clears the whole cluster before the first sector is composed, since zero() uses the same
    // buffer. The zero bytes after the three entries also mark the end of the directory.
    FRESULT r = w.zero(s, l.pau);
    if (r != FR_OK) {
        return r;
    }
    BYTE* b = w.buf;
    std::memset(b, 0, w.ss);
    b[0] = 0x83;
    b[32] = 0x81;
    st32(b + 32 + 20, l.c_bm);
    st64(b + 32 + 24, l.bm_bytes);
    b[64] = 0x82;
    st32(b + 64 + 4, l.uc_sum);
    st32(b + 64 + 20, l.c_uc);
    st64(b + 64 + 24, l.uc_bytes);
    return w.put(s);
}

// The FAT entry of cluster e: reserved entries, the chains of the bitmap, the up-case table and
// the root; 0 (free) for the rest.
DWORD exfat_fat_entry(const ExfatLayout& l, QWORD e) {
    if (e == 0) {
        return 0xFFFFFFF8;
    }
    if (e == 1 || e == l.c_root) { // entry 1; the root's single cluster
        return 0xFFFFFFFF;
    }
    // Each cluster points to the next and the last one holds the end mark: a three-cluster bitmap
    // reads 2 to 3, 3 to 4, 4 to end.
    if (e >= l.c_bm && e < l.c_bm + l.nb) {
        return e + 1 == l.c_bm + l.nb ? 0xFFFFFFFF : DWORD(e + 1);
    }
    if (e >= l.c_uc && e < l.c_uc + l.nu) {
        return e + 1 == l.c_uc + l.nu ? 0xFFFFFFFF : DWORD(e + 1);
    }
    return 0;
}

FRESULT write_exfat_fat(const ExfatLayout& l, const Writer& w) {
    BYTE* b = w.buf;
    WORD ss = w.ss;
    UINT bufbytes = w.nsect * ss;
    QWORD total_entries = QWORD(l.sz_fat) * ss / 4;
    UINT per = bufbytes / 4;
    for (QWORD e0 = 0; e0 < total_entries; e0 += per) {
        std::memset(b, 0, bufbytes);
        bool any = false;
        for (UINT i = 0; i < per && e0 + i <= l.c_root; ++i) {
            st32(b + i * 4, exfat_fat_entry(l, e0 + i));
            any = true;
        }
        // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): ss >= FF_MIN_SS, as above
        QWORD left = (total_entries - e0) / (ss / 4); // sectors of the FAT still to write
        UINT n = UINT(left < w.nsect ? left : w.nsect);
        // Past the root's entry everything is free, so the remainder is cleared in one call. With
        // c_root = 4 and a one-sector buffer of 512 bytes, the first pass covers entries 0 to 127
        // and the second clears the other sectors.
        if (!any && e0 > l.c_root) {
            return w.zero(l.b_fat + e0 * 4 / ss, QWORD(l.sz_fat) - e0 * 4 / ss);
        }
        // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): ss >= FF_MIN_SS, as above
        FRESULT r = w.put(l.b_fat + e0 * 4 / ss, n);
        if (r != FR_OK) {
            return r;
        }
    }
    return FR_OK;
}

// Sector i of the boot region (the checksum sector from `sum`).
void exfat_boot_sector(const Geometry& g, const ExfatLayout& l, DWORD vsn, UINT i, DWORD sum,
                       BYTE* b) {
    WORD ss = g.ss;
    std::memset(b, 0, ss);
    // Sector 0 describes the volume, sectors 1 to 8 carry just an end signature, 9 and 10 stay
    // zero, and 11 is filled with the checksum. Positions of the FAT and data area are stored
    // relative to the volume's start, not the drive's.
    if (i == 0) {
        b[0] = 0xEB;
        b[1] = 0x76;
        b[2] = 0x90;
        put_text(b + 3, "EXFAT   ");
        st64(b + 64, g.b_vol);
        st64(b + 72, g.sz_vol);
        st32(b + 80, DWORD(l.b_fat - g.b_vol));
        st32(b + 84, DWORD(l.sz_fat));
        st32(b + 88, DWORD(l.b_data - g.b_vol));
        st32(b + 92, DWORD(l.n_clst));
        st32(b + 96, l.c_root);
        st32(b + 100, vsn);
        st16(b + 104, 0x0100);
        b[108] = l.ssh;
        b[109] = l.csh;
        b[110] = 1;
        b[111] = 0x80;
        b[112] = BYTE(QWORD(l.used) * 100 / l.n_clst);
        // The jump above lands at 2 + 0x76 = 120; from there up to the signature the code area is
        // filled with the x86 halt instruction.
        std::memset(b + 120, 0xF4, 390);
        st16(b + 510, 0xAA55);
    } else if (i <= 8) {
        st32(b + ss - 4, 0xAA550000);
    } else if (i == 11) {
        for (UINT k = 0; k < ss; k += 4) {
            st32(b + k, sum);
        }
    }
}

// The boot region and its backup.
FRESULT write_exfat_boot(const Geometry& g, const ExfatLayout& l, const Writer& w) {
    // Computed once, outside the loop, so that both copies carry the same serial number and
    // checksum.
    DWORD vsn = now_stamp() ^ DWORD(g.b_vol) ^ 0x4D4F5256u;
    for (int copy = 0; copy < 2; ++copy) {
        QWORD base = g.b_vol + copy * 12;
        DWORD sum = 0;
        for (UINT i = 0; i < 12; ++i) {
            exfat_boot_sector(g, l, vsn, i, sum, w.buf);
            if (i < 11) {
                // The sum runs over sectors 0 to 10 in order and must be complete before sector 11
                // is built. The flag marks the first sector, whose changeable fields the exFAT
                // checksum leaves out.
                sum = xboot_checksum_add(sum, w.buf, g.ss, i == 0);
            }
            FRESULT r = w.put(base + i);
            if (r != FR_OK) {
                return r;
            }
        }
    }
    return FR_OK;
}

// Settles the layout before the first write, so an unsuitable size leaves the disk untouched. The
// boot region goes last, when the structures it points to are in place; the first failure skips
// the remaining steps.
FRESULT mkfs_exfat(const Geometry& g, const Writer& w, DWORD au) {
    ExfatLayout l;
    FRESULT r = exfat_layout(g, au, &l);
    if (r == FR_OK) {
        r = write_exfat_bitmap(l, w);
    }
    if (r == FR_OK) {
        r = write_exfat_upcase(l, w);
    }
    if (r == FR_OK) {
        r = write_exfat_root(l, w);
    }
    if (r == FR_OK) {
        r = write_exfat_fat(l, w);
    }
    if (r == FR_OK) {
        r = write_exfat_boot(g, l, w);
    }
    return r;
}

FRESULT drive_geometry(BYTE pdrv, WORD* ss, DWORD* blk) {
#if FF_MAX_SS != FF_MIN_SS
    WORD s = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_SIZE, &s) != RES_OK || s < FF_MIN_SS || s > FF_MAX_SS ||
        !pow2(s)) {
        return FR_DISK_ERR;
    }
    *ss = s;
#else
    *ss = FF_MAX_SS;
#endif
    DWORD b = 1;
    // Alignment is a preference, so a missing or odd answer falls back to 1 instead of failing the
    // format.
    if (disk_ioctl(pdrv, GET_BLOCK_SIZE, &b) != RES_OK || !pow2(b) || b > 32768) {
        b = 1;
    }
    *blk = b;
    return FR_OK;
}

// Resets the mount state of each registered volume on the drive, because a new partition table can
// move what it was mounted from.
void forget_volumes_on(BYTE pdrv) {
    for (int i = 0; i < FF_VOLUMES; ++i) {
        if (g_volumes[i] && VolToPart[i].pd == pdrv) {
            g_volumes[i]->fs_type = 0;
        }
    }
}

} // namespace
} // namespace fat

using namespace fat;

FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
    static const MKFS_PARM kDefault = {FM_ANY, 0, 0, 0, 0};
    int vol = parse_drive(&path);
    if (vol < 0) {
        return FR_INVALID_DRIVE;
    }
    // Done before the checks that follow, so the volume loses its mounted state even when
    // formatting fails later.
    if (g_volumes[vol]) {
        g_volumes[vol]->fs_type = 0;
    }
    if (!opt) {
        opt = &kDefault;
    }
    BYTE pdrv = VolToPart[vol].pd;
    BYTE ipart = VolToPart[vol].pt;
    DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) {
        return FR_NOT_READY;
    }
    if (st & STA_PROTECT) {
        return FR_WRITE_PROTECTED;
    }
    Geometry g{};
    g.pdrv = pdrv;
    FRESULT r = drive_geometry(pdrv, &g.ss, &g.sz_blk);
    if (r != FR_OK) {
        return r;
    }
    if (opt->align && pow2(opt->align) && opt->align <= 32768) {
        g.sz_blk = opt->align;
    }
    BYTE local[FF_MAX_SS];
    BYTE* buf = local;
    UINT nsect = 1;
    if (work) {
        if (len < g.ss) {
            return FR_MKFS_ABORTED;
        }
        buf = static_cast<BYTE*>(work);
        // Whole sectors only: 32768 bytes hold 64 sectors of 512. Without a work area, the
        // single-sector local buffer makes the same writes in more calls.
        nsect = len / g.ss;
    }
    Writer w{pdrv, g.ss, buf, nsect};
    BYTE fmt = opt->fmt & FM_ANY;
    if (!fmt) {
        return FR_INVALID_PARAMETER;
    }
    // Where the volume goes.
    if (ipart) {
        // Only the four primary slots can be formatted, and the chosen one must already exist with
        // a type, a start and a size.
        if (ipart > 4) {
            return FR_MKFS_ABORTED;
        }
        if (disk_read(pdrv, buf, 0, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
        if (ld16(buf + 510) != 0xAA55) {
            return FR_MKFS_ABORTED;
        }
        const BYTE* pe = buf + 446 + 16 * (ipart - 1);
        if (!pe[4] || !ld32(pe + 8) || !ld32(pe + 12)) {
            return FR_MKFS_ABORTED;
        }
        g.b_vol = ld32(pe + 8);
        g.sz_vol = ld32(pe + 12);
    } else {
        LBA_t n = 0;
        if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &n) != RES_OK) {
            return FR_DISK_ERR;
        }
        if (opt->fmt & FM_SFD) {
            g.b_vol = 0;
            g.sz_vol = n;
        } else {
            g.b_vol = align_up(kFirstPartitionBytes / g.ss, g.sz_blk);
            if (g.b_vol >= n || n > 0xFFFFFFFFull) {
                return FR_MKFS_ABORTED;
            }
            g.sz_vol = n - g.b_vol;
        }
    }
    DWORD au = opt->au_size;
    // The requested size is in bytes and must be a power of two no smaller than a sector;
    // otherwise 0 selects an automatic size. 4096 bytes become 8 sectors of 512.
    if (au % g.ss || !pow2(au)) {
        au = 0;
    }
    au /= g.ss;
    // exFAT is chosen when it is the sole type allowed, or from 0x4000000 sectors up, 32 GiB at
    // 512 bytes.
    bool exfat = (fmt & FM_EXFAT) && (!(fmt & (FM_FAT | FM_FAT32)) || g.sz_vol >= 0x4000000 ||
                                      g.sz_vol > 0xFFFFFFFFull);
    BYTE fsty = FS_EXFAT;
    if (exfat) {
        r = mkfs_exfat(g, w, au);
    } else {
        BYTE n_fat = (opt->n_fat == 1 || opt->n_fat == 2) ? opt->n_fat : 1;
        UINT n_root = opt->n_root;
        // The fixed root directory must fill whole sectors, 16 entries for each 512 bytes;
        // unsuitable counts become 512.
        if (!n_root || n_root > 32768 || n_root % (g.ss / 32)) {
            n_root = 512;
        }
        if (au > 128) {
            au = 0;
        }
        r = mkfs_fat(g, w, fmt, au, n_fat, n_root, &fsty);
    }
    if (r != FR_OK) {
        return r;
    }
    // Partition table: the type of the formatted partition, or a new table with one partition.
    if (ipart) {
        // Formatting has reused buf, so sector 0 is read again. Only this slot's type byte
        // changes, and only after the format succeeded.
        if (disk_read(pdrv, buf, 0, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
        buf[446 + 16 * (ipart - 1) + 4] = mbr_type(fsty, g.sz_vol);
        r = w.put(0);
    } else if (!(opt->fmt & FM_SFD)) {
        std::memset(buf, 0, g.ss);
        st32(buf + 440, now_stamp());
        put_part(buf, 0, mbr_type(fsty, g.sz_vol), g.b_vol, g.sz_vol);
        st16(buf + 510, 0xAA55);
        r = w.put(0);
    }
    if (r != FR_OK) {
        return r;
    }
    if (disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) {
        return FR_DISK_ERR;
    }
    return FR_OK;
}

// ptbl holds up to four sizes and ends early at a zero; a work area must hold at least one sector.
// Partitions are only placed here, not formatted.
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work) {
    DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) {
        return FR_NOT_READY;
    }
    if (st & STA_PROTECT) {
        return FR_WRITE_PROTECTED;
    }
    if (!ptbl) {
        return FR_INVALID_PARAMETER;
    }
    WORD ss;
    DWORD blk;
    FRESULT r = drive_geometry(pdrv, &ss, &blk);
    if (r != FR_OK) {
        return r;
    }
    LBA_t n = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &n) != RES_OK) {
        return FR_DISK_ERR;
    }
    if (n > 0xFFFFFFFFull) {
        return FR_INVALID_PARAMETER; // beyond what a partition table of 32-bit entries reaches
    }
    BYTE local[FF_MAX_SS];
    BYTE* buf = work ? static_cast<BYTE*>(work) : local;
    std::memset(buf, 0, ss);
    QWORD s = align_up(kFirstPartitionBytes / ss, blk);
    if (s >= n) {
        return FR_INVALID_PARAMETER;
    }
    for (int i = 0; i < 4 && ptbl[i]; ++i) {
        // Aligning the previous end can carry s past the drive; without this test the unsigned n -
        // s below would wrap around.
        if (s >= n) {
            break;
        }
        // Values up to 100 are percentages of the whole drive, larger ones are sectors. On 1000000
        // sectors of 512 bytes with blk 1, {50, 50, 0} gives 500000 sectors from 2048, then a
        // second part from 502048 cut to the remaining 497952.
        QWORD sz = ptbl[i] <= 100 ? QWORD(n) * ptbl[i] / 100 : ptbl[i];
        if (sz > n - s) {
            sz = n - s;
        }
        if (!sz) {
            break;
        }
        // The type is provisional; f_mkfs replaces it when it formats the partition.
        put_part(buf, i, 0x07, s, sz);
        s = align_up(s + sz, blk);
    }
    st32(buf + 440, now_stamp());
    st16(buf + 510, 0xAA55);
    forget_volumes_on(pdrv);
    if (disk_write(pdrv, buf, 0, 1) != RES_OK) {
        return FR_DISK_ERR;
    }
    if (disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) {
        return FR_DISK_ERR;
    }
    return FR_OK;
}
