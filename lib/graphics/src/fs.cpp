// File-system drivers by drive letter; a path without "X:" goes to the default drive.
#include <string.h>

#include "internal.h"

namespace {

constexpr int kMaxDrivers = 4;
lv_fs_drv_t* drivers[kMaxDrivers];
char default_letter;

} // namespace

namespace graphics {

void fs_deinit() {
    memset(drivers, 0, sizeof drivers);
    default_letter = 0;
}

} // namespace graphics

extern "C" {

void lv_fs_drv_init(lv_fs_drv_t* drv) {
    memset(drv, 0, sizeof *drv);
}

void lv_fs_drv_register(lv_fs_drv_t* drv) {
    for (auto& slot : drivers) {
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
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    if (path == nullptr) {
        return LV_FS_RES_INV_PARAM;
    }
    char letter = default_letter;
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
    file_p->file_d = f;
    file_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if (file_p->drv == nullptr || file_p->drv->close_cb == nullptr) {
        return LV_FS_RES_INV_PARAM;
    }
    lv_fs_res_t res = file_p->drv->close_cb(file_p->drv, file_p->file_d);
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    *br = 0;
    if (file_p->drv == nullptr || file_p->drv->read_cb == nullptr) {
        return LV_FS_RES_NOT_IMP;
    }
    return file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, br);
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    if (file_p->drv == nullptr || file_p->drv->seek_cb == nullptr) {
        return LV_FS_RES_NOT_IMP;
    }
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    if (file_p->drv == nullptr || file_p->drv->tell_cb == nullptr) {
        return LV_FS_RES_NOT_IMP;
    }
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

} // extern "C"
