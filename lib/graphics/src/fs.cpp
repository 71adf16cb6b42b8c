// File-system drivers by drive letter; a path without "X:" goes to the default drive.
#include <string.h>

#include "internal.h"

namespace {

constexpr int kMaxDrivers = 4;
// Holds only pointers: a registered driver belongs to its caller and must stay alive while it is
// in use. Slots fill from the front and are only emptied all together, so there are no gaps.
lv_fs_drv_t* drivers[kMaxDrivers];
char default_letter;

} // namespace

namespace graphics {

// Forgets the drivers without closing anything; a file still open keeps its own pointer to its
// driver.
void fs_deinit() {
    memset(drivers, 0, sizeof drivers);
    default_letter = 0;
}

} // namespace graphics

extern "C" {

// Call this before filling in the driver: the functions below take a null callback as not
// supported and a cache_size of 0 as no cache.
void lv_fs_drv_init(lv_fs_drv_t* drv) {
    memset(drv, 0, sizeof *drv);
}

void lv_fs_drv_register(lv_fs_drv_t* drv) {
    for (auto& slot : drivers) {
        // As the slots have no gaps, a driver with the same letter is met before the first free
        // slot and is replaced. The letter must therefore be set before registering.
        if (slot == nullptr || slot->letter == drv->letter) {
            slot = drv;
            return;
        }
    }
    LV_LOG_ERROR("no room for drive %c", drv->letter);
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for (lv_fs_drv_t* d : drivers) {
        if (d != nullptr && d->letter == letter) {
            return d;
        }
    }
    return nullptr;
}

void lv_fs_set_default_drive(char letter) {
    default_letter = letter;
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
    // Cleared first, so that after a failed open lv_fs_close turns the file down instead of using
    // stale pointers.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    file_p->cache = nullptr;
    if (path == nullptr) {
        return LV_FS_RES_INV_PARAM;
    }
    char letter = default_letter;
    // "S:/a.txt" goes to drive S as "/a.txt". Testing path[0] first keeps an empty path from being
    // read past its end.
    if (path[0] != 0 && path[1] == ':') {
        letter = path[0];
        path += 2;
    }
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if (drv == nullptr || drv->open_cb == nullptr) {
        return LV_FS_RES_NOT_EX;
    }
    if (drv->ready_cb != nullptr && !drv->ready_cb(drv)) {
        return LV_FS_RES_HW_ERR;
    }
    void* f = drv->open_cb(drv, path, mode);
    if (f == nullptr) {
        return LV_FS_RES_UNKNOWN;
    }
    // Both are set before the cache is allocated, because lv_fs_close needs them to hand the file
    // back if memory runs out.
    file_p->file_d = f;
    file_p->drv = drv;
    file_p->cache = nullptr;
    // A cache needs a driver that can seek, since the driver's own position drifts away from the
    // caller's once data is read ahead. The zeroed cache starts at position 0 with nothing held.
    if (drv->cache_size > 0 && drv->seek_cb != nullptr) {
        file_p->cache =
            static_cast<lv_fs_file_cache_t*>(lv_malloc_zeroed(sizeof(lv_fs_file_cache_t)));
        if (file_p->cache != nullptr) {
            file_p->cache->buffer = static_cast<uint8_t*>(lv_malloc(drv->cache_size));
        }
        if (file_p->cache == nullptr || file_p->cache->buffer == nullptr) {
            lv_fs_close(file_p);
            return LV_FS_RES_OUT_OF_MEM;
        }
    }
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if (file_p->drv == nullptr || file_p->drv->close_cb == nullptr) {
        return LV_FS_RES_INV_PARAM;
    }
    // The cache and the pointers are let go even when the driver reports an error, which is still
    // passed on. A second close gets LV_FS_RES_INV_PARAM.
    lv_fs_res_t res = file_p->drv->close_cb(file_p->drv, file_p->file_d);
    if (file_p->cache != nullptr) {
        lv_free(file_p->cache->buffer);
        lv_free(file_p->cache);
        file_p->cache = nullptr;
    }
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    *br = 0;
    lv_fs_drv_t* drv = file_p->drv;
    if (drv == nullptr || drv->read_cb == nullptr) {
        return LV_FS_RES_NOT_IMP;
    }
    lv_fs_file_cache_t* cache = file_p->cache;
    if (cache == nullptr) {
        return drv->read_cb(drv, file_p->file_d, buf, btr, br);
    }
    // From the cache what it holds; the rest directly when it is large, else through a refill.
    auto* out = static_cast<uint8_t*>(buf);
    // cache->position is where the caller stands in the file, and the buffer holds bytes start up
    // to, but not including, end. With 100 to 164 held, position 150 and 30 bytes wanted, 14 are
    // copied; a 64-byte cache then refills from 164 and gives the other 16.
    while (*br < btr) {
        if (cache->position >= cache->start && cache->position < cache->end) {
            uint32_t n = cache->end - cache->position;
            n = n < btr - *br ? n : btr - *br;
            memcpy(out + *br, cache->buffer + (cache->position - cache->start), n);
            *br += n;
            cache->position += n;
            continue;
        }
        // Earlier seeks may have moved only cache->position, and a refill leaves the driver
        // further on, so the driver is placed anew before each read.
        lv_fs_res_t res = drv->seek_cb(drv, file_p->file_d, cache->position, LV_FS_SEEK_SET);
        if (res != LV_FS_RES_OK) {
            return res;
        }
        uint32_t got = 0;
        // A remainder at least as large as the cache goes straight to the caller's buffer in a
        // single driver read, which may come up short. The bytes held in the cache stay as they
        // were.
        if (btr - *br >= drv->cache_size) {
            res = drv->read_cb(drv, file_p->file_d, out + *br, btr - *br, &got);
            *br += got;
            cache->position += got;
            return res;
        }
        res = drv->read_cb(drv, file_p->file_d, cache->buffer, drv->cache_size, &got);
        // The range is updated even on an error, because the buffer has been overwritten and only
        // got bytes of it count. Nothing read means the end of the file: the result is then the
        // driver's OK with *br below btr.
        cache->start = cache->position;
        cache->end = cache->position + got;
        if (res != LV_FS_RES_OK || got == 0) {
            return res;
        }
    }
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    *bw = 0;
    lv_fs_drv_t* drv = file_p->drv;
    if (drv == nullptr || drv->write_cb == nullptr) {
        return LV_FS_RES_NOT_IMP;
    }
    lv_fs_file_cache_t* cache = file_p->cache;
    if (cache == nullptr) {
        return drv->write_cb(drv, file_p->file_d, buf, btw, bw);
    }
    // After a refill the driver stands beyond the caller. If 64 bytes were read ahead and 10
    // consumed, the write has to land at 10, not 64.
    lv_fs_res_t res = drv->seek_cb(drv, file_p->file_d, cache->position, LV_FS_SEEK_SET);
    if (res == LV_FS_RES_OK) {
        res = drv->write_cb(drv, file_p->file_d, buf, btw, bw);
    }
    cache->position += *bw;
    cache->start = cache->end = 0; // what was cached may have changed
    return res;
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    lv_fs_drv_t* drv = file_p->drv;
    if (drv == nullptr || drv->seek_cb == nullptr) {
        return LV_FS_RES_NOT_IMP;
    }
    lv_fs_file_cache_t* cache = file_p->cache;
    if (cache == nullptr) {
        return drv->seek_cb(drv, file_p->file_d, pos, whence);
    }
    // With a cache, these two kinds of seek only move the number; the driver first hears of the
    // new place at the next read or write.
    if (whence == LV_FS_SEEK_SET) {
        cache->position = pos;
        return LV_FS_RES_OK;
    }
    if (whence == LV_FS_SEEK_CUR) {
        // The sum is unsigned and wraps, so -4 passed as uint32_t takes position 100 back to 96.
        cache->position += pos;
        return LV_FS_RES_OK;
    }
    // From the end: the driver knows where that is.
    lv_fs_res_t res = drv->seek_cb(drv, file_p->file_d, pos, whence);
    // The place is read back from the driver because the next read or write seeks to
    // cache->position.
    if (res == LV_FS_RES_OK && drv->tell_cb != nullptr) {
        res = drv->tell_cb(drv, file_p->file_d, &cache->position);
    }
    return res;
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    if (file_p->drv == nullptr || file_p->drv->tell_cb == nullptr) {
        return LV_FS_RES_NOT_IMP;
    }
    // The driver's own position may be ahead through a refill, so the cached one is the answer.
    if (file_p->cache != nullptr) {
        *pos = file_p->cache->position;
        return LV_FS_RES_OK;
    }
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

} // extern "C"
