/*
 * Carries out storage operations on the SD card by translating them into FatFs calls and the
 * results back into FS_Error. storage_ext_init attaches the volume state and the operation table
 * to a StorageData, and requests then arrive through that table. Opening a file or directory
 * allocates a FatFs object and hangs it on the handle's registered entry, where later calls fetch
 * it until the close frees it. Calls on a handle leave their outcome in the handle, while path and
 * volume calls return it. Mounting, unmounting and formatting also move the storage's status.
 */
#include "applications/services/storage/storage_ext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/storage/sd_diskio.h"
#include "core/check.h"
#include "core/log.h"
#include "ff.h"
#include "hal/sdmmc.h"

namespace {

constexpr const char* kTag = "StorageExt";
constexpr LBA_t kBackupSectors = 524288; // 256 MiB of 512-byte sectors
// One 512-byte sector. f_mkfs is told this length, but f_fdisk is not and simply expects room for
// a sector, so the buffer must not shrink.
constexpr UINT kWorkBytes = 512;
constexpr const char* kLabel = "Morvik SD";

// Lives as long as the storage: FatFs keeps using fs as the volume's work area while it is
// mounted, so it must not be freed or moved then.
struct SDData {
    FATFS* fs;
    char* path; // "0:/" or "1:/"
};

SDData* sd(void* ctx) {
    return static_cast<SDData*>(static_cast<StorageData*>(ctx)->data);
}

// Stores the raw result and its mapping in the handle; true for success.
bool record(File* file, FRESULT result) {
    // Several results share one FS_Error, so the raw value keeps what the mapping loses:
    // FR_NO_FILE and FR_NO_PATH both become FSE_NOT_EXIST.
    file->internal_error_id = int32_t(result);
    file->error_id = uint8_t(storage_ext_parse_error(result));
    return file->error_id == FSE_OK;
}

// The entry holds an untyped pointer, so Object must be the type the open allocated: FIL for
// files, DIR for directories.
template <typename Object>
Object* object_of(void* ctx, File* file) {
    return static_cast<Object*>(
        storage_get_storage_file_data(file, static_cast<StorageData*>(ctx)));
}

void fill_info(FileInfo* info, const FILINFO& entry) {
    info->size = entry.fsize;
    info->flags = (entry.fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
}

// The access bits combine, so FSAM_READ_WRITE (3) sets both FA_READ and FA_WRITE.
// FSOM_OPEN_EXISTING needs no line because FA_OPEN_EXISTING is 0, and FSOM_NONBLOCKING has no
// meaning for FatFs and is dropped.
BYTE fatfs_mode(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BYTE mode = 0;
    if (access_mode & FSAM_READ)
        mode |= FA_READ;
    if (access_mode & FSAM_WRITE)
        mode |= FA_WRITE;
    if (open_mode & FSOM_OPEN_ALWAYS)
        mode |= FA_OPEN_ALWAYS;
    if (open_mode & FSOM_OPEN_APPEND)
        mode |= FA_OPEN_APPEND;
    if (open_mode & FSOM_CREATE_NEW)
        mode |= FA_CREATE_NEW;
    if (open_mode & FSOM_CREATE_ALWAYS)
        mode |= FA_CREATE_ALWAYS;
    return mode;
}

// ---- files ----

bool file_open(void* ctx, File* file, const char* path, FS_AccessMode access_mode,
               FS_OpenMode open_mode) {
    auto* object = static_cast<FIL*>(calloc(1, sizeof(FIL)));
    // Attached before f_open, so that the object of a failed open is still on the entry for
    // file_close to free.
    storage_set_storage_file_data(file, object, static_cast<StorageData*>(ctx));
    return record(file, f_open(object, path, fatfs_mode(access_mode, open_mode)));
}

bool file_close(void* ctx, File* file) {
    auto* object = object_of<FIL>(ctx, file);
    // The object is freed whatever f_close answers. After a failed open f_close rejects the
    // object, and the handle then shows FSE_INVALID_PARAMETER.
    const bool closed = record(file, f_close(object));
    free(object);
    storage_set_storage_file_data(file, nullptr, static_cast<StorageData*>(ctx));
    return closed;
}

uint32_t file_read(void* ctx, File* file, void* buff, uint32_t bytes) {
    UINT done = 0;
    // Reaching the end of the file is no error to f_read: done is then smaller than bytes and the
    // handle still says FSE_OK.
    record(file, f_read(object_of<FIL>(ctx, file), buff, UINT(bytes), &done));
    return done;
}

uint32_t file_write(void* ctx, File* file, const void* buff, uint32_t bytes) {
    UINT done = 0;
    // A full volume shows up the same way, as FR_OK with done below bytes, so the caller has to
    // compare the count as well as the error.
    record(file, f_write(object_of<FIL>(ctx, file), buff, UINT(bytes), &done));
    return done;
}

bool file_seek(void* ctx, File* file, uint32_t offset, bool from_start) {
    FIL* object = object_of<FIL>(ctx, file);
    // The offset is unsigned, so a relative seek only goes forward: at position 100 an offset of
    // 20 gives 120. Going back takes an absolute seek.
    const FSIZE_t target = from_start ? offset : f_tell(object) + offset;
    return record(file, f_lseek(object, target));
}

uint64_t file_tell(void* ctx, File* file) {
    // f_tell only reads a field of the object and cannot fail, so the handle's previous error is
    // replaced by success.
    record(file, FR_OK);
    return f_tell(object_of<FIL>(ctx, file));
}

uint64_t file_size(void* ctx, File* file) {
    record(file, FR_OK);
    return f_size(object_of<FIL>(ctx, file));
}

bool file_truncate(void* ctx, File* file) {
    return record(file, f_truncate(object_of<FIL>(ctx, file)));
}

bool file_sync(void* ctx, File* file) {
    return record(file, f_sync(object_of<FIL>(ctx, file)));
}

bool file_eof(void* ctx, File* file) {
    record(file, FR_OK);
    return f_eof(object_of<FIL>(ctx, file)) != 0;
}

// ---- directories ----

bool dir_open(void* ctx, File* file, const char* path) {
    auto* object = static_cast<DIR*>(calloc(1, sizeof(DIR)));
    // Same order as in file_open: dir_close can free the object even when f_opendir fails.
    storage_set_storage_file_data(file, object, static_cast<StorageData*>(ctx));
    return record(file, f_opendir(object, path));
}

bool dir_close(void* ctx, File* file) {
    auto* object = object_of<DIR>(ctx, file);
    const bool closed = record(file, f_closedir(object));
    free(object);
    storage_set_storage_file_data(file, nullptr, static_cast<StorageData*>(ctx));
    return closed;
}

bool dir_read(void* ctx, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    auto* entry = static_cast<FILINFO*>(calloc(1, sizeof(FILINFO))); // too large for the stack
    const bool read = record(file, f_readdir(object_of<DIR>(ctx, file), entry));
    if (read) {
        if (fileinfo) {
            fill_info(fileinfo, *entry);
        }
        if (name && name_length > 0) {
            // strncpy adds no terminator when the name fills the space, hence the explicit one.
            // With name_length 8, "readme.txt" becomes "readme." and the terminator.
            strncpy(name, entry->fname, name_length - 1);
            name[name_length - 1] = '\0';
        }
        // FatFs reports the end of a directory as FR_OK with an empty name. Only error_id is
        // changed, so internal_error_id still holds FR_OK there, and fileinfo and name have
        // already been written.
        if (entry->fname[0] == '\0') {
            file->error_id = FSE_NOT_EXIST;
        }
    }
    free(entry);
    return file->error_id == FSE_OK;
}

bool dir_rewind(void* ctx, File* file) {
    // A null entry tells f_readdir to go back to the first entry instead of reading one.
    return record(file, f_readdir(object_of<DIR>(ctx, file), nullptr));
}

// ---- paths ----

FS_Error common_stat(void*, const char* path, FileInfo* fileinfo) {
    auto* entry = static_cast<FILINFO*>(calloc(1, sizeof(FILINFO)));
    // The result goes to a local entry first, so fileinfo stays untouched on failure and may be
    // null.
    const FRESULT result = f_stat(path, entry);
    if (result == FR_OK && fileinfo) {
        fill_info(fileinfo, *entry);
    }
    free(entry);
    return storage_ext_parse_error(result);
}

FS_Error common_remove(void*, const char* path) {
    // f_unlink refuses a directory that still has entries with FR_DENIED, which the caller sees as
    // FSE_DENIED.
    return storage_ext_parse_error(f_unlink(path));
}

FS_Error common_mkdir(void* ctx, const char* path) {
    // The volume's root has no entry of its own but is always there.
    if (strcmp(path, sd(ctx)->path) == 0) {
        return FSE_EXIST;
    }
    return storage_ext_parse_error(f_mkdir(path));
}

FS_Error common_fs_info(void*, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    // Cluster numbers start at 2, so the count is n_fatent - 2. With n_fatent 1002 and 64 sectors
    // per cluster the total is 1000 * 64 * 512 = 32768000 bytes; the 64-bit cast comes first so
    // that large cards do not overflow.
    const FRESULT result = f_getfree(fs_path, &free_clusters, &fs);
    if (result == FR_OK) {
        if (total_space) {
            *total_space = uint64_t(fs->n_fatent - 2) * fs->csize * 512;
        }
        if (free_space) {
            *free_space = uint64_t(free_clusters) * fs->csize * 512;
        }
    }
    return storage_ext_parse_error(result);
}

bool equivalent_path(const char* path1, const char* path2) {
    return strcasecmp(path1, path2) == 0;
}

// ---- the volume ----

FS_Error mount(void* ctx) {
    return storage_ext_mount(static_cast<StorageData*>(ctx));
}

FS_Error unmount(void* ctx) {
    return storage_ext_unmount(static_cast<StorageData*>(ctx));
}

FRESULT make_fs(const char* path, BYTE format) {
    // The zeros leave the number of FATs, alignment, root entries and cluster size to f_mkfs.
    const MKFS_PARM options = {format, 0, 0, 0, 0};
    void* work = malloc(kWorkBytes);
    const FRESULT result = f_mkfs(path, &options, work, kWorkBytes);
    free(work);
    return result;
}

FS_Error format(void* ctx) {
    auto* storage = static_cast<StorageData*>(ctx);
    SDData* data = sd(ctx);
    FRESULT result = make_fs(data->path, FM_ANY);
    // From here the status names the step that has not succeeded yet: not accessible if f_mkfs
    // failed, no filesystem if the label failed, not mounted if the mount failed.
    storage->status = StorageStatusNotAccessible;
    if (result == FR_OK) {
        storage->status = StorageStatusNoFS;
        char label[16];
        // The label carries its drive prefix, as f_setlabel expects: two characters plus nine make
        // 11, and the terminator fits in 16.
        snprintf(label, sizeof label, "%c:%s", data->path[0], kLabel);
        result = f_setlabel(label);
    }
    if (result == FR_OK) {
        storage->status = StorageStatusNotMounted;
        // The last argument 1 mounts at once instead of at the first access, so the result tells
        // whether the new volume is usable.
        result = f_mount(data->fs, data->path, 1);
    }
    if (result == FR_OK) {
        storage->status = StorageStatusOK;
    }
    return storage_ext_parse_error(result);
}

void copy_text(char* to, const char* from, size_t size) {
    memcpy(to, from, size);
}

FS_Error info(void* ctx, SDInfo* out) {
    SDData* data = sd(ctx);
    memset(out, 0, sizeof *out);
    FRESULT result = f_getlabel(data->path, out->label, nullptr);
    if (result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        result = f_getfree(data->path, &free_clusters, &fs);
        if (result == FR_OK) {
            // FatFs numbers its types 1 to 4 in the order of SDFsType, so the value is passed on
            // unchanged.
            out->fs_type = fs->fs_type <= FS_EXFAT ? fs->fs_type : uint8_t(FST_UNKNOWN);
            const uint64_t total_sectors = uint64_t(fs->n_fatent - 2) * fs->csize;
            const uint64_t free_sectors = uint64_t(free_clusters) * fs->csize;
            // Divides before multiplying, which rounds down to steps of 512 KB: 3000 sectors give
            // 2 * 512 = 1024.
            out->kb_total = uint32_t(total_sectors / 1024 * 512);
            out->kb_free = uint32_t(free_sectors / 1024 * 512);
            out->cluster_size = fs->csize;
            out->sector_size = 512;
        }
    }
    MavoHalSdInfo card;
    // Asked even when the volume queries failed, so an unreadable file system still yields the
    // card's identity along with the error.
    if (mavo_hal_sdmmc_get_card_info(&card) == MavoHalSdErrorNone) {
        out->manufacturer_id = card.manufacturer_id;
        copy_text(out->oem_id, card.oem_id, sizeof out->oem_id);
        copy_text(out->product_name, card.product_name, sizeof out->product_name);
        out->product_revision_major = card.product_revision_major;
        out->product_revision_minor = card.product_revision_minor;
        out->product_serial_number = card.product_serial_number;
        out->manufacturing_month = card.manufacturing_month;
        out->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

const char* prefix(void* ctx) {
    return sd(ctx)->path;
}

// Filled by position, so the order must follow the members of FS_Api; note that truncate comes
// before size.
const FS_Api fs_api = {
    {file_open, file_close, file_read, file_write, file_seek, file_tell, file_truncate, file_size,
     file_sync, file_eof},
    {dir_open, dir_close, dir_read, dir_rewind},
    {common_stat, common_remove, common_mkdir, common_fs_info, equivalent_path},
    {mount, unmount, format, info, prefix},
};

} // namespace

extern "C" {

FS_Error storage_ext_parse_error(int result) {
    switch (result) {
    case FR_OK:
        return FSE_OK;
    case FR_NOT_READY:
        return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM:
        return FSE_NOT_EXIST;
    case FR_INVALID_NAME:
        return FSE_INVALID_NAME;
    case FR_DENIED:
        return FSE_DENIED;
    case FR_EXIST:
        return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER:
        return FSE_INVALID_PARAMETER;
    // Disk errors, timeouts and other results without a case of their own end here.
    default:
        return FSE_INTERNAL;
    }
}

void storage_ext_init(StorageData* storage, size_t logical_unit_number) {
    mavo_check(storage);
    auto* data = static_cast<SDData*>(calloc(1, sizeof(SDData)));
    data->fs = static_cast<FATFS*>(calloc(1, sizeof(FATFS)));
    // Room for "0:/" and its terminator, written by sd_disk_link.
    data->path = static_cast<char*>(calloc(1, 4));
    storage->data = data;
    storage->fs_api = &fs_api;
    // The links come in unit order, so unit 0 is volume "0:/" and unit 1 "1:/".
    mavo_check(sd_disk_link(&sd_fatfs_driver, data->path));
    // Stops when the storages are initialised out of order: logical unit 1 must have received a
    // path starting with '1'.
    mavo_check(data->path[0] == char('0' + logical_unit_number));
}

FS_Error storage_ext_init_bsp(void) {
    return mavo_hal_sdmmc_init_card() == MavoHalSdErrorNone ? FSE_OK : FSE_NOT_READY;
}

FS_Error storage_ext_mount(StorageData* storage) {
    // A failed mount leaves the status as it was.
    SDData* data = static_cast<SDData*>(storage->data);
    const FRESULT result = f_mount(data->fs, data->path, 1);
    if (result == FR_OK) {
        storage->status = StorageStatusOK;
    }
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_unmount(StorageData* storage) {
    SDData* data = static_cast<SDData*>(storage->data);
    // A null work area unregisters the volume. The FATFS memory is kept, so storage_ext_mount can
    // use it again.
    const FRESULT result = f_mount(nullptr, data->path, 0);
    if (result == FR_OK) {
        storage->status = StorageStatusNotReady;
    }
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_mk_partititons(void) {
    LBA_t sectors = 0;
    const DRESULT disk = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    if (disk != RES_OK) {
        mavo_log_print_format(MavoLogLevelError, kTag, "disk_ioctl failed: %d", int(disk));
        return FSE_INTERNAL;
    }
    // The second partition needs room of its own: a smaller card is left as it is.
    if (sectors <= kBackupSectors) {
        mavo_log_print_format(MavoLogLevelError, kTag,
                              "Card too small to partition: %lu sectors, more than %lu needed",
                              (unsigned long)sectors, (unsigned long)kBackupSectors);
        return FSE_INVALID_PARAMETER;
    }
    // f_fdisk takes these as sector counts and stops at the 0. A card of 2097152 sectors is split
    // into 524288 and 1572864.
    const LBA_t table[3] = {kBackupSectors, sectors - kBackupSectors, 0};
    void* work = malloc(kWorkBytes);
    FRESULT result = f_fdisk(0, table, work);
    free(work);
    if (result != FR_OK) {
        mavo_log_print_format(MavoLogLevelError, kTag, "f_fdisk failed: %d", int(result));
        return storage_ext_parse_error(result);
    }
    static const char* const kVolumes[] = {"0:/", "1:/"};
    // The first failure ends the loop, so the second volume may be left unformatted. No status
    // changes here and nothing gets mounted; the caller has to mount both storages afterwards.
    for (const char* volume : kVolumes) {
        result = make_fs(volume, FM_EXFAT);
        if (result != FR_OK) {
            mavo_log_print_format(MavoLogLevelError, kTag, "f_mkfs \"%s\" failed: %d", volume,
                                  int(result));
            return storage_ext_parse_error(result);
        }
    }
    return FSE_OK;
}

} // extern "C"
