// Files: open, read, write, seek, truncate, sync, close.
#include "ff_internal.h"

namespace fat {
namespace {

constexpr BYTE kFileModified = 0x40; // FIL::flag
constexpr BYTE kFileDirty = 0x80;    // FIL::flag: buf[] holds unwritten data
constexpr BYTE kModeAppendBit = 0x20;

} // namespace
} // namespace fat

using namespace fat;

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

// The file pointer moved over `n` written bytes: size and valid data length follow it.
void note_written(FIL* fp, UINT n) {
    fp->fptr += n;
    if (fp->fptr > fp->obj.objsize) {
        fp->obj.objsize = fp->fptr;
    }
    if (fp->fptr > fp->obj.vdl) {
        fp->obj.vdl = fp->fptr;
    }
}

// Sectors from sector `csect` of the current cluster that one write of up to `want` sectors
// covers: the rest of the cluster and, with `extend`, whole clusters that follow it on the
// disk (existing or newly allocated). *last: the last cluster written.
UINT write_run(FIL* fp, DWORD csect, UINT want, bool extend, DWORD* last) {
    FATFS* fs = fp->obj.fs;
    *last = fp->clust;
    if (csect + want <= fs->csize) {
        return want;
    }
    UINT cc = fs->csize - csect;
    while (extend && want - cc >= fs->csize) {
        FSIZE_t at = fp->fptr + FSIZE_t(cc) * sector_size(fs); // start of the next cluster
        DWORD n = 0;
        if (fs->fs_type == FS_EXFAT && (fp->obj.stat & kStatNoChain)) {
            n = at < fp->obj.objsize ? *last + 1 : 0;
        } else if (fat_next(fs, *last, &n) != FR_OK) {
            break;
        }
        if (!n) {
            if (create_chain(&fp->obj, *last, &n) != FR_OK || !n) {
                break; // the normal step reports it
            }
        }
        if (n != *last + 1) {
            break; // linked already: the normal step follows the chain
        }
        *last = n;
        cc += fs->csize;
    }
    return cc;
}

// Writes `cc` whole sectors from `sect`: from src, or zeros when src is null. The buffered
// sector, when it is one of them, takes what was written.
FRESULT write_sectors(FIL* fp, const BYTE* src, LBA_t sect, UINT cc) {
    FATFS* fs = fp->obj.fs;
    WORD ss = sector_size(fs);
    if (src) {
        if (disk_write(fs->pdrv, src, sect, cc) != RES_OK) {
            fp->err = FR_DISK_ERR;
            return FR_DISK_ERR;
        }
    } else {
        FRESULT r = file_flush(fp);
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
        if (src) {
            std::memcpy(fp->buf, src + (fp->sect - sect) * ss, ss);
        }
        fp->flag &= BYTE(~kFileDirty);
    }
    return FR_OK;
}

// Writes up to `btw` bytes (zeros when src is null) into the buffered sector of fptr; returns
// how many fit.
UINT write_buffered(FIL* fp, const BYTE* src, UINT btw) {
    WORD ss = sector_size(fp->obj.fs);
    UINT off = UINT(fp->fptr % ss);
    UINT n = ss - off;
    if (n > btw) {
        n = btw;
    }
    if (src) {
        std::memcpy(fp->buf + off, src, n);
    } else {
        std::memset(fp->buf + off, 0, n);
    }
    fp->flag |= kFileDirty | kFileModified;
    note_written(fp, n);
    return n;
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
        const BYTE* src = wbuf ? wbuf + *bw : nullptr;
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
            if (btw >= ss) {
                DWORD last;
                UINT cc = write_run(fp, csect, btw / ss, src != nullptr, &last);
                r = write_sectors(fp, src, sect, cc);
                if (r != FR_OK) {
                    return r;
                }
                UINT n = cc * ss;
                *bw += n;
                btw -= n;
                fp->clust = last;
                note_written(fp, n);
                fp->flag |= kFileModified;
                continue;
            }
            // A sector wholly past the valid data needs no read.
            r = file_load(fp, sect, FSIZE_t(fp->fptr) < fp->obj.vdl);
        } else {
            // Inside a sector: the buffered sector is the one of fptr.
            r = file_load(fp, clst2sect(fs, fp->clust) + (DWORD(fp->fptr % cb) / ss));
        }
        if (r != FR_OK) {
            return r;
        }
        UINT n = write_buffered(fp, src, btw);
        *bw += n;
        btw -= n;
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

// FA_CREATE_ALWAYS on an existing file: it becomes empty now, its clusters freed.
FRESULT truncate_item(FATFS* fs, const DIR* dj, Item* it) {
    FFOBJID o{};
    obj_from_item(fs, dj, it, &o);
    DWORD sc = it->sclust;
    FRESULT r = FR_OK;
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
        it->sclust = 0;
        it->size = 0;
        it->vdl = 0;
        it->xflags = 0;
        return r;
    }
    r = move_window(fs, it->sect);
    if (r != FR_OK) {
        return r;
    }
    BYTE* e = fs->win + it->ofs;
    DWORD t = now_stamp();
    st32(e + 14, t);
    st32(e + 22, t);
    st16(e + 18, WORD(t >> 16));
    e[11] = AM_ARC;
    st16(e + 26, 0);
    st16(e + 20, 0);
    st32(e + 28, 0);
    fs->wflag = 1;
    it->sclust = 0;
    it->size = 0;
    it->attr = AM_ARC;
    return sc ? remove_chain(&o, sc, 0) : FR_OK;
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
                r = truncate_item(fs, &dj, &it);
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

// Sectors from sector `csect` of the current cluster that one read of up to `want` sectors
// covers: the rest of the cluster and the whole clusters that follow it on the disk.
// *last: the last cluster read.
UINT read_run(FIL* fp, DWORD csect, UINT want, DWORD* last) {
    FATFS* fs = fp->obj.fs;
    *last = fp->clust;
    if (csect + want <= fs->csize) {
        return want;
    }
    UINT cc = fs->csize - csect;
    while (want - cc >= fs->csize) {
        DWORD n = 0;
        if (fp->obj.stat & kStatNoChain) {
            n = valid_clust(fs, *last + 1) ? *last + 1 : 0;
        } else if (fat_next(fs, *last, &n) != FR_OK) {
            break; // the normal step reports it
        }
        if (n != *last + 1) {
            break;
        }
        *last = n;
        cc += fs->csize;
    }
    return cc;
}

// Reads `cc` whole sectors from `sect` into out: changes still in the buffer win, and bytes
// past the valid data length (exFAT) read as zeros.
FRESULT read_sectors(FIL* fp, BYTE* out, LBA_t sect, UINT cc) {
    FATFS* fs = fp->obj.fs;
    WORD ss = sector_size(fs);
    if (disk_read(fs->pdrv, out, sect, cc) != RES_OK) {
        fp->err = FR_DISK_ERR;
        return FR_DISK_ERR;
    }
    if ((fp->flag & kFileDirty) && fp->sect >= sect && fp->sect < sect + cc) {
        std::memcpy(out + (fp->sect - sect) * ss, fp->buf, ss);
    }
    UINT n = cc * ss;
    if (fp->fptr + n > fp->obj.vdl) {
        FSIZE_t from = fp->fptr >= fp->obj.vdl ? 0 : fp->obj.vdl - fp->fptr;
        std::memset(out + from, 0, size_t(n - from));
    }
    return FR_OK;
}

// Reads up to `btr` bytes from the buffered sector of fptr; returns how many it held.
UINT read_buffered(FIL* fp, BYTE* out, UINT btr) {
    WORD ss = sector_size(fp->obj.fs);
    UINT off = UINT(fp->fptr % ss);
    UINT n = ss - off;
    if (n > btr) {
        n = btr;
    }
    if (fp->fptr + n <= fp->obj.vdl) {
        std::memcpy(out, fp->buf + off, n);
    } else {
        for (UINT i = 0; i < n; ++i) {
            out[i] = (fp->fptr + i < fp->obj.vdl) ? fp->buf[off + i] : 0;
        }
    }
    fp->fptr += n;
    return n;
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
            if (btr >= ss) {
                DWORD last;
                UINT cc = read_run(fp, csect, btr / ss, &last);
                r = read_sectors(fp, out + *br, sect, cc);
                if (r != FR_OK) {
                    return r;
                }
                UINT n = cc * ss;
                *br += n;
                btr -= n;
                fp->fptr += n;
                fp->clust = last;
                continue;
            }
            r = file_load(fp, sect);
        } else {
            r = file_load(fp, clst2sect(fs, fp->clust) + (DWORD(fp->fptr % cb) / ss));
        }
        if (r != FR_OK) {
            return r;
        }
        UINT n = read_buffered(fp, out + *br, btr);
        *br += n;
        btr -= n;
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
