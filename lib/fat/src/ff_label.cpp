// Volume labels.
#include "ff_internal.h"

using namespace fat;

namespace {

// Tests one decoded character against the set the volume type forbids; FAT additionally rejects +
// , . ; = [ and ]. Control characters and DEL fail for both types. Code points above ASCII pass
// here, and parse_label checks them against the FAT code page.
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
        // A zero first byte ends the directory, so no label can follow. That is success with found
        // still false, the same result as running past the last entry, where FR_NO_FILE is turned
        // into FR_OK below.
        if (e[0] == 0) {
            return FR_OK;
        }
        // An exFAT entry of type 0x83 counts as found even when its length is zero, so f_setlabel
        // can reuse its slot. On FAT the masked attribute must equal kAttrVol exactly, because
        // long-name entries (0x0F) carry the volume bit together with others.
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

// Either output may be null and is then skipped. A volume without a label gives an empty string
// and FR_OK. The label buffer needs 34 bytes: 11 units of at most 3 UTF-8 bytes each, plus the
// terminator.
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
                // The length byte comes from the disk, so it is capped to keep a bad value from
                // overrunning w.
                n = e[1] > 11 ? 11 : e[1];
                for (UINT i = 0; i < n; ++i) {
                    w[i] = ld16(e + 2 + i * 2);
                }
            } else {
                for (UINT i = 0; i < 11; ++i) {
                    w[i] = oem_to_uni(e[i]);
                }
                n = 11;
                // FAT pads the field with spaces, so trailing ones are dropped: "DATA" followed by
                // seven spaces gives n = 4.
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
        // Loading the volume's first sector replaces the window, so this has to come after the
        // label has been copied out of its directory entry.
        r = move_window(fs, fs->volbase);
        if (r != FR_OK) {
            return r;
        }
        *vsn = ld32(fs->win + (fs->fs_type == FS_EXFAT ? 100 : fs->fs_type == FS_FAT32 ? 67 : 39));
    }
    return FR_OK;
}

namespace {

// A label as the volume stores it: UTF-16 units (exFAT) or code page 437 bytes in upper case,
// space padded (FAT).
struct LabelText {
    WCHAR w[11];
    // Units in w once trailing spaces are cut; 0 asks for the label to be removed or blanked.
    UINT n = 0;
    BYTE oem[11];
};

// Parses the label text; FR_INVALID_NAME when the volume cannot hold it.
FRESULT parse_label(FATFS* fs, const TCHAR* p, LabelText* lt) {
    const bool exfat = fs->fs_type == FS_EXFAT;
    while (*p) {
        DWORD c = utf8_decode(&p);
        if (c == 0xFFFFFFFF || !label_char_ok(c, exfat)) {
            return FR_INVALID_NAME;
        }
        // An exFAT label holds 11 UTF-16 units, a character past the BMP taking two of them.
        if (c > 0xFFFF) {
            if (!exfat || lt->n + 2 > 11) {
                return FR_INVALID_NAME;
            }
            // Splits the character into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
            // give 0xD83D and whose low ten bits give 0xDE00.
            c -= 0x10000;
            lt->w[lt->n++] = WCHAR(0xD800 + (c >> 10));
            lt->w[lt->n++] = WCHAR(0xDC00 + (c & 0x3FF));
            continue;
        }
        if (lt->n >= 11) {
            return FR_INVALID_NAME;
        }
        lt->w[lt->n++] = WCHAR(c);
    }
    // Cutting trailing spaces first turns a label of blanks alone into n = 0, a removal, instead
    // of failing the FAT rule against a leading space.
    while (lt->n && lt->w[lt->n - 1] == ' ') {
        --lt->n;
    }
    if (lt->n && lt->w[0] == ' ' && !exfat) {
        return FR_INVALID_NAME;
    }
    std::memset(lt->oem, ' ', 11);
    if (!exfat) {
        for (UINT i = 0; i < lt->n; ++i) {
            BYTE b = uni_to_oem(upcase(fs, lt->w[i]));
            if (!b) {
                return FR_INVALID_NAME;
            }
            lt->oem[i] = b;
        }
        // 0xE5 as first byte would mark the entry deleted and find_label would pass over it, so
        // the directory form holds 0x05 instead. copy_label_to_boot turns it back.
        if (lt->oem[0] == 0xE5) {
            lt->oem[0] = 0x05;
        }
    }
    return FR_OK;
}

// A free entry in the root for a new label entry (cleared); dj rests on it.
FRESULT new_label_entry(FATFS* fs, DIR* dj) {
    Reg reg{};
    reg.need = 1;
    Item it;
    DIR scan;
    dir_root(fs, &scan);
    FRESULT r = dir_sdi(&scan, 0);
    if (r == FR_OK) {
        do {
            r = dir_read(&scan, &it, nullptr, &reg);
            if (r == FR_OK) {
                r = dir_next(&scan, false);
            }
        } while (r == FR_OK);
    }
    // FR_NO_FILE is the expected end of the walk over the root, during which dir_read notes a free
    // slot in reg. Other codes are real failures.
    if (r != FR_NO_FILE) {
        return r;
    }
    dir_root(fs, dj);
    if (!reg.have_free) {
        return FR_DENIED;
    }
    r = dir_reserve(dj, reg.free_idx, 1);
    if (r != FR_OK) {
        return r;
    }
    BYTE* e;
    r = dir_entry(dj, &e);
    if (r != FR_OK) {
        return r;
    }
    std::memset(e, 0, 32);
    return FR_OK;
}

// Writes the label entry at dj: exFAT keeps an empty label as an entry of no characters, FAT
// deletes it.
FRESULT put_label_entry(FATFS* fs, DIR* dj, const LabelText& lt) {
    BYTE* e;
    FRESULT r = dir_entry(dj, &e);
    if (r != FR_OK) {
        return r;
    }
    if (fs->fs_type == FS_EXFAT) {
        std::memset(e, 0, 32);
        e[0] = 0x83;
        e[1] = BYTE(lt.n);
        for (UINT i = 0; i < lt.n; ++i) {
            st16(e + 2 + i * 2, lt.w[i]);
        }
    } else if (lt.n) {
        std::memset(e, 0, 32);
        std::memcpy(e, lt.oem, 11);
        e[11] = kAttrVol;
        st32(e + 22, now_stamp());
    } else {
        e[0] = 0xE5;
    }
    fs->wflag = 1;
    return FR_OK;
}

// FAT: the boot sector (and its FAT32 backup) keeps a copy of the label.
FRESULT copy_label_to_boot(FATFS* fs, const LabelText& lt) {
    BYTE copy[11];
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a space-padded field, no string
    std::memcpy(copy, lt.n ? lt.oem : reinterpret_cast<const BYTE*>("NO NAME    "), 11);
    if (lt.n && copy[0] == 0x05) {
        copy[0] = 0xE5;
    }
    UINT at = fs->fs_type == FS_FAT32 ? 71 : 43;
    UINT sig_at = fs->fs_type == FS_FAT32 ? 66 : 38;
    LBA_t secs[2] = {fs->volbase, fs->bootsect2};
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && !fs->bootsect2) {
            break;
        }
        FRESULT r = move_window(fs, secs[i]);
        if (r != FR_OK) {
            return r;
        }
        // The label field is present only if the extended signature 0x29 is; otherwise these bytes
        // are left alone.
        if (fs->win[sig_at] == 0x29) {
            std::memcpy(fs->win + at, copy, 11);
            fs->wflag = 1;
        }
    }
    return FR_OK;
}

} // namespace

FRESULT f_setlabel(const TCHAR* label) {
    FATFS* fs;
    const TCHAR* p = label;
    FRESULT r = get_volume(&p, &fs, true);
    if (r != FR_OK) {
        return r;
    }
    LabelText lt;
    // Parsing comes before the first change, so a rejected label leaves the volume as it was.
    r = parse_label(fs, p, &lt);
    if (r != FR_OK) {
        return r;
    }
    DIR dj;
    bool found;
    r = find_label(fs, &dj, &found);
    // A slot is made only for a nonempty label. Clearing a label that does not exist skips the
    // entry but still resets the FAT boot copy.
    if (r == FR_OK && !found && lt.n) {
        r = new_label_entry(fs, &dj);
        found = r == FR_OK;
    }
    if (r == FR_OK && found) {
        r = put_label_entry(fs, &dj, lt);
    }
    if (r == FR_OK && fs->fs_type != FS_EXFAT) {
        r = copy_label_to_boot(fs, lt);
    }
    return r == FR_OK ? sync_fs(fs) : r;
}
