// The storage file-system driver: files opened existing only (read, or read and write), a
// per-file read cache of 5120 bytes, seeks computed from the position and the size, storage
// failures reported as hardware errors.
#include "lib/lvgl_addons/lv_storage_fs.h"

#include "applications/services/storage/storage.h"
#include "core/record.h"
#include "lvgl.h"

namespace {

constexpr uint32_t kCacheSize = 5120;

// Static because the graphics library keeps a pointer to the registered driver rather than a copy.
lv_fs_drv_t lv_storage_fs_driver;

Storage* storage_of(lv_fs_drv_t* drv) {
    return static_cast<Storage*>(drv->user_data);
}

lv_fs_res_t result(bool ok) {
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

// Every mode other than plain reading, write-only included, opens for reading and writing. A
// failed open frees the handle and returns null, which the library takes as failure; otherwise
// close_cb frees it.
void* open_cb(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(storage_of(drv));
    FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if (!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

// The handle is freed even when closing fails, so the result is saved first and the file must not
// be used again.
lv_fs_res_t close_cb(lv_fs_drv_t*, void* file_p) {
    auto* file = static_cast<File*>(file_p);
    bool ok = storage_file_close(file);
    storage_file_free(file);
    return result(ok);
}

// The result is LV_FS_RES_OK whatever happens; only the count in br shows how much was read.
// write_cb works the same way with bw.
lv_fs_res_t read_cb(lv_fs_drv_t*, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    *br = uint32_t(storage_file_read(static_cast<File*>(file_p), buf, btr));
    return LV_FS_RES_OK;
}

lv_fs_res_t write_cb(lv_fs_drv_t*, void* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    *bw = uint32_t(storage_file_write(static_cast<File*>(file_p), buf, btw));
    return LV_FS_RES_OK;
}

// Turns each kind of seek into a position counted from the start of the file. The offset is
// unsigned, so LV_FS_SEEK_CUR only moves forward.
lv_fs_res_t seek_cb(lv_fs_drv_t*, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    auto* file = static_cast<File*>(file_p);
    uint64_t current = storage_file_tell(file);
    uint64_t size = storage_file_size(file);
    uint64_t target = 0;
    switch (whence) {
    case LV_FS_SEEK_SET:
        target = pos;
        break;
    case LV_FS_SEEK_CUR:
        target = current + pos;
        break;
    case LV_FS_SEEK_END:
        // Counts backwards from the end: in a 100-byte file, 10 gives position 90, and anything
        // above 100 gives 0 instead of wrapping below zero.
        target = pos <= size ? size - pos : 0;
        break;
    default:
        break;
    }
    return result(storage_file_seek(file, uint32_t(target), true));
}

lv_fs_res_t tell_cb(lv_fs_drv_t*, void* file_p, uint32_t* pos_p) {
    *pos_p = uint32_t(storage_file_tell(static_cast<File*>(file_p)));
    return LV_FS_RES_OK;
}

// Directories use the same File handles as files, but must be closed through dir_close_cb, which
// ends with storage_dir_close.
void* dir_open_cb(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(storage_of(drv));
    if (!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

lv_fs_res_t dir_read_cb(lv_fs_drv_t*, void* rddir_p, char* fn, uint32_t fn_len) {
    return result(storage_dir_read(static_cast<File*>(rddir_p), nullptr, fn, uint16_t(fn_len)));
}

lv_fs_res_t dir_close_cb(lv_fs_drv_t*, void* rddir_p) {
    auto* dir = static_cast<File*>(rddir_p);
    bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return result(ok);
}

} // namespace

extern "C" {

// Call after the graphics library is initialised, since registering adds to its driver list. The
// storage record is opened here and stays open for the driver's use.
void lv_storage_driver_init(void) {
    lv_fs_drv_t* drv = &lv_storage_fs_driver;
    // Resets the structure to defaults, so it has to come before the fields are filled in.
    lv_fs_drv_init(drv);
    drv->letter = 'C';
    drv->cache_size = kCacheSize;
    drv->open_cb = open_cb;
    drv->close_cb = close_cb;
    drv->read_cb = read_cb;
    drv->write_cb = write_cb;
    drv->seek_cb = seek_cb;
    drv->tell_cb = tell_cb;
    drv->dir_open_cb = dir_open_cb;
    drv->dir_read_cb = dir_read_cb;
    drv->dir_close_cb = dir_close_cb;
    // storage_of reads this in the open callbacks, so it is set before the driver is registered.
    drv->user_data = mavo_record_open(RECORD_STORAGE);
    lv_fs_drv_register(drv);
    // Paths without a drive letter then reach this driver too.
    lv_fs_set_default_drive('C');
}

} // extern "C"
