// Directory operations: open and read folders, stat, unlink, mkdir, rename.
#include "ff_internal.h"

using namespace fat;

// The walk runs in the local dj, and dp gets the result only after every step has succeeded. A
// failed open of a non-null dp therefore leaves it with the null fs set at the start.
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
    // Here the last path component is itself the folder to open, so a missing one counts as a
    // broken path rather than a missing file.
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
    // Index 0 has to exist in a directory, so running out of entries here means a damaged volume,
    // not an empty folder.
    if (r == FR_NO_FILE) {
        r = FR_INT_ERR;
    }
    if (r != FR_OK) {
        return r;
    }
    *dp = dj;
    dp->obj.id = fs->id;
    // This value means that no item has been returned yet. f_readdir then reads at the cursor
    // instead of stepping first, which would skip the first entry.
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

// Returns one item per call and leaves the cursor on it; the step forward happens at the start of
// the next call. The end of the directory is reported as FR_OK with an empty fname, so callers
// must test the name and not just the result. A null fno rewinds to the first entry.
FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    FATFS* fs;
    FRESULT r = validate(dp ? &dp->obj : nullptr, &fs);
    if (r != FR_OK) {
        return r;
    }
    if (!fno) {
        r = dir_sdi(dp, 0);
        // Without this reset the next read would step past the first entry after a rewind.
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

// Looks the path up without changing anything. fno may be null, in which case the result only
// tells whether the item exists.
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
    // The root has no directory entry of its own, so there is nothing to fill fno from.
    if (root) {
        return FR_INVALID_NAME;
    }
    if (fno) {
        fill_info(fs, &it, fno);
    }
    return FR_OK;
}

// Deletes a file or an empty directory. The entries are removed before the clusters are freed, so
// a failure of the first step leaves the data allocated and no entry ever names clusters freed
// here.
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
    // remove_chain needs more than the first cluster: for an exFAT object without a FAT chain it
    // works out the extent from the size and flags held in obj.
    obj_from_item(fs, &dj, &it, &obj);
    if (it.attr & AM_DIR) {
        // Must be empty.
        DIR sub = dj;
        // The emptiness check moves through a copy, because dj must go on describing the parent
        // directory for dir_remove below.
        dir_enter(&sub, &it);
        r = dir_sdi(&sub, 0);
        if (r != FR_OK) {
            return r == FR_NO_FILE ? FR_INT_ERR : r;
        }
        Item child;
        r = dir_read(&sub, &child, nullptr, nullptr);
        // Success means that a child was found, so the directory is refused. FR_NO_FILE is the
        // outcome that lets the deletion go on.
        if (r == FR_OK) {
            return FR_DENIED;
        }
        if (r != FR_NO_FILE) {
            return r;
        }
    }
    r = dir_remove(&dj, &it);
    // An item with no data has first cluster 0 and owns nothing to free; remove_chain would reject
    // that number as invalid.
    if (r == FR_OK && it.sclust) {
        r = remove_chain(&obj, it.sclust, 0);
    }
    if (r == FR_OK) {
        r = sync_fs(fs);
    }
    return r;
}

// Allocates and fills the new cluster before dir_register makes it reachable, so the parent never
// points at uninitialised entries. If filling or registering fails, the cluster is given back.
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
    // FR_NO_FILE is the only result that goes on: the parent exists, the name is unused, and reg
    // describes where the entry can go.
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
    // create_chain reports a full volume as FR_OK with cluster 0, so this needs its own test.
    if (!c) {
        return FR_DENIED;
    }
    // create_chain does not fill in these two fields. remove_chain reads them on exFAT if the
    // directory has to be undone, and one cluster of size makes it free exactly one.
    obj.sclust = c;
    obj.objsize = clust_bytes(fs);
    r = clear_cluster(fs, c);
    DWORD t = now_stamp();
    // FAT directories start with "." and ".." entries; exFAT directories have none and stay all
    // zero.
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
            // The cluster number is split over two fields. On FAT32, cluster 0x00012345 stores
            // 0x2345 at offset 26 and 0x0001 at offset 20; FAT12 and FAT16 keep the upper field
            // zero.
            st16(e + 20, fs->fs_type == FS_FAT32 ? WORD(c >> 16) : 0);
            BYTE* e2 = e + 32;
            std::memcpy(e2, e, 32);
            // The copied name begins with one dot, so setting the second byte turns it into "..".
            e2[1] = '.';
            DWORD pc = dj.obj.sclust;
            // A ".." entry that refers to the FAT32 root holds 0, not the root's real first
            // cluster.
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
        // Bit 0x02 marks the exFAT directory as contiguous without a FAT chain, matching
        // create_chain, which writes no FAT entry for a first cluster.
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

namespace {

// What a renamed entry keeps: FAT bytes 11..31 of its short entry, exFAT file and stream entries.
FRESULT entry_meta(FATFS* fs, const Item* it, BYTE* meta) {
    // Relies on fs->dirbuf still holding the set of the old item, so it must run before another
    // path is walked.
    if (fs->fs_type == FS_EXFAT) {
        std::memcpy(meta, fs->dirbuf, 64);
        return FR_OK;
    }
    FRESULT r = move_window(fs, it->sect);
    if (r != FR_OK) {
        return r;
    }
    std::memcpy(meta, fs->win + it->ofs + 11, 21);
    meta[1] = 0; // the case flags come from the new name
    return FR_OK;
}

// The new path without its drive prefix, which (when given) must name the volume of the old one.
FRESULT same_volume_path(const FATFS* fs, const TCHAR** path) {
    const TCHAR* q = *path;
    int v = parse_drive(&q);
    // The drive number is compared only if parse_drive moved q. With the old path on volume 0,
    // "1:/a" is refused, while "/a" passes whatever number was returned.
    if (v < 0 || (q != *path && v != fs->ldrv)) {
        return FR_INVALID_DRIVE;
    }
    *path = q;
    return FR_OK;
}

// The saved metadata replaces the attributes, times, cluster and size of NewItem, which therefore
// stay zero here.
FRESULT register_renamed(DIR* dnew, Reg* reg, const BYTE* meta, Item* inew) {
    NewItem ni{};
    if (dnew->obj.fs->fs_type == FS_EXFAT) {
        ni.x_meta = meta;
    } else {
        ni.fat_meta = meta;
    }
    return dir_register(dnew, reg, &ni, inew);
}

// A FAT directory moved to another parent: its ".." entry follows.
FRESULT point_dotdot(FATFS* fs, DWORD dir_clust, DWORD parent) {
    FRESULT r = move_window(fs, clst2sect(fs, dir_clust));
    if (r != FR_OK) {
        return r;
    }
    BYTE* e = fs->win + 32;
    if (e[0] == '.' && e[1] == '.') {
        DWORD pc = parent;
        if (fs->fs_type == FS_FAT32 && pc == fs->dirbase) {
            pc = 0;
        }
        st16(e + 26, WORD(pc));
        st16(e + 20, fs->fs_type == FS_FAT32 ? WORD(pc >> 16) : 0);
        fs->wflag = 1;
    }
    return FR_OK;
}

} // namespace

// Moves only directory entries; the data clusters stay where they are. For a new name the new
// entry is written before the old one is removed, so a failure between them leaves the item
// reachable.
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
    BYTE meta[64];
    r = entry_meta(fs, &iold, meta);
    if (r != FR_OK) {
        return r;
    }
    const TCHAR* pn = path_new;
    r = same_volume_path(fs, &pn);
    if (r != FR_OK) {
        return r;
    }
    DIR dnew;
    Item inew;
    Reg reg;
    // A directory moved beneath itself would be cut off from the root, so its first cluster goes
    // along with the walk of the new path. Files pass 0.
    DWORD forbid = (iold.attr & AM_DIR) ? iold.sclust : 0;
    r = follow_path(fs, &dnew, pn, &inew, &root, &reg, forbid);
    if (r == FR_OK) {
        if (root) {
            return FR_INVALID_NAME;
        }
        // The parent's first cluster and the index of the first entry together identify an item,
        // so this finds a change of spelling such as "a.txt" to "A.TXT".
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
        // The old entries are gone, so finding the name again means that the directory holds it
        // twice.
        if (r == FR_OK) {
            return FR_INT_ERR;
        }
        if (r != FR_NO_FILE) {
            return r;
        }
        r = register_renamed(&dnew, &reg, meta, &inew);
        return r == FR_OK ? sync_fs(fs) : r;
    }
    if (r != FR_NO_FILE) {
        return r;
    }
    r = register_renamed(&dnew, &reg, meta, &inew);
    if (r == FR_OK) {
        r = dir_remove(&dold, &iold);
    }
    // Only a FAT directory that changes parent needs this; a rename within one folder leaves ".."
    // correct.
    if (r == FR_OK && fs->fs_type != FS_EXFAT && (iold.attr & AM_DIR) &&
        dnew.obj.sclust != dold.obj.sclust) {
        r = point_dotdot(fs, iold.sclust, dnew.obj.sclust);
    }
    return r == FR_OK ? sync_fs(fs) : r;
}
