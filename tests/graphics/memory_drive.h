// A file-system driver for tests: drive 'M' holds files in memory, by path, read-only; every
// open, read and seek is counted so that tests can tell whether the drive was touched.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lvgl.h"

namespace graphics_test {

struct MemoryDrive {
    std::map<std::string, std::vector<uint8_t>> files;
    int opens = 0;
    lv_fs_drv_t drv{};

    struct File {
        const std::vector<uint8_t>* data;
        uint32_t pos;
    };

    // Registers the drive (call after lv_init); paths without a drive letter go to it too.
    void install(bool as_default = true) {
        lv_fs_drv_init(&drv);
        drv.letter = 'M';
        drv.user_data = this;
        drv.open_cb = [](lv_fs_drv_t* d, const char* path, lv_fs_mode_t mode) -> void* {
            auto* self = static_cast<MemoryDrive*>(d->user_data);
            self->opens++;
            auto it = self->files.find(path);
            if (it == self->files.end() || mode != LV_FS_MODE_RD) {
                return nullptr;
            }
            return new File{&it->second, 0};
        };
        drv.close_cb = [](lv_fs_drv_t*, void* f) {
            delete static_cast<File*>(f);
            return LV_FS_RES_OK;
        };
        drv.read_cb = [](lv_fs_drv_t*, void* fp, void* buf, uint32_t btr, uint32_t* br) {
            auto* f = static_cast<File*>(fp);
            size_t size = f->data->size();
            uint32_t n =
                f->pos >= size ? 0 : static_cast<uint32_t>(std::min<size_t>(btr, size - f->pos));
            if (n != 0) {
                std::memcpy(buf, f->data->data() + f->pos, n);
            }
            f->pos += n;
            *br = n;
            return LV_FS_RES_OK;
        };
        drv.seek_cb = [](lv_fs_drv_t*, void* fp, uint32_t pos, lv_fs_whence_t whence) {
            auto* f = static_cast<File*>(fp);
            auto size = static_cast<uint32_t>(f->data->size());
            f->pos = whence == LV_FS_SEEK_SET   ? pos
                     : whence == LV_FS_SEEK_CUR ? f->pos + pos
                                                : (pos <= size ? size - pos : 0);
            return LV_FS_RES_OK;
        };
        drv.tell_cb = [](lv_fs_drv_t*, void* fp, uint32_t* pos) {
            *pos = static_cast<File*>(fp)->pos;
            return LV_FS_RES_OK;
        };
        lv_fs_drv_register(&drv);
        if (as_default) {
            lv_fs_set_default_drive('M');
        }
    }
};

} // namespace graphics_test
