// Reads everything a volume holds through the library, within bounds (for damaged images, whose
// folders may loop). Returns the first error met, FR_OK when none.
#pragma once

#include <cstring>
#include <string>

#include "ff.h"

namespace fattest {

struct WalkBudget {
    int items = 4000; // directory items looked at in all
    int depth = 12;
};

inline FRESULT walk_dir(const std::string& path, WalkBudget& b, int depth, FRESULT first = FR_OK) {
    DIR d;
    FRESULT r = f_opendir(&d, path.c_str());
    if (r != FR_OK) {
        return r;
    }
    FILINFO fi;
    static BYTE buf[8192];
    while (b.items-- > 0) {
        r = f_readdir(&d, &fi);
        if (r != FR_OK) {
            first = first == FR_OK ? r : first;
            break;
        }
        if (!fi.fname[0]) {
            break;
        }
        std::string p = path + (path.back() == '/' ? "" : "/") + fi.fname;
        FILINFO st;
        FRESULT sr = f_stat(p.c_str(), &st);
        if (sr != FR_OK && first == FR_OK) {
            first = sr;
        }
        if (fi.fattrib & AM_DIR) {
            if (depth < b.depth) {
                FRESULT wr = walk_dir(p, b, depth + 1, first);
                if (first == FR_OK) {
                    first = wr;
                }
            }
            continue;
        }
        FIL f;
        r = f_open(&f, p.c_str(), FA_READ);
        if (r != FR_OK) {
            first = first == FR_OK ? r : first;
            continue;
        }
        // Read in odd pieces, seek around, read to the end.
        UINT br = 1;
        FSIZE_t total = 0;
        while (br && total < (FSIZE_t(4) << 20)) {
            r = f_read(&f, buf, UINT(total % 3 ? 4096 + 7 : sizeof buf), &br);
            if (r != FR_OK) {
                first = first == FR_OK ? r : first;
                break;
            }
            total += br;
        }
        if (f_size(&f) > 1000) {
            f_lseek(&f, f_size(&f) / 2 + 13);
            f_read(&f, buf, 600, &br);
        }
        f_close(&f);
    }
    f_closedir(&d);
    return first;
}

// Mounts drive "0:" (already registered with f_mount) and reads it all, with label and free space.
inline FRESULT walk_volume(WalkBudget b = {}) {
    TCHAR label[40];
    DWORD vsn;
    FRESULT r = f_getlabel("0:", label, &vsn);
    if (r != FR_OK) {
        return r;
    }
    DWORD nfree;
    FATFS* fs;
    FRESULT first = f_getfree("0:", &nfree, &fs);
    FRESULT w = walk_dir("0:/", b, 0);
    return first != FR_OK ? first : w;
}

} // namespace fattest
