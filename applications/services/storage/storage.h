// The storage API: file handles and file, directory and path operations on the SD card's two
// storages, "/ext" (its second partition) and "/bkp" (its first), with the aliases "/data" and
// "/assets" inside "/ext" for the calling thread's application.
//
// Every call is a request to the storage service's thread: the caller puts a message on the
// service's queue and sleeps until the service has carried it out. Calls block without a
// timeout, so they must not be made from interrupts nor from the storage thread itself.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mavo_string.h"
#include "core/pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

typedef struct Storage Storage;

typedef enum {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

typedef enum {
    FSOM_OPEN_EXISTING = 1,
    FSOM_OPEN_ALWAYS = 2,
    FSOM_OPEN_APPEND = 4,
    FSOM_CREATE_NEW = 8,
    FSOM_CREATE_ALWAYS = 16,
    FSOM_NONBLOCKING = 32, // answer FSE_ALREADY_OPEN at once instead of waiting for a close
} FS_OpenMode;

typedef enum {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

// A handle for one file or directory, owned by the caller.
typedef struct File {
    uint32_t file_id;          // the service's open entry; set on each registration
    uint8_t type;              // FileType
    uint8_t error_id;          // FS_Error of the last operation on this handle
    int32_t internal_error_id; // the file system's own result of that operation
    Storage* storage;
} File;

typedef enum {
    FSF_DIRECTORY = 1,
} FileInfoFlags;

typedef struct {
    uint8_t flags; // FileInfoFlags
    uint64_t size; // bytes
} FileInfo;

typedef enum {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

typedef struct {
    uint8_t fs_type; // SDFsType
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; // sectors
    uint16_t sector_size;  // bytes
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    uint8_t type; // StorageEventType
} StorageEvent;

bool file_info_is_dir(const FileInfo* fileinfo);

const char* filesystem_api_error_get_desc(FS_Error error_id);
const char* storage_error_get_desc(FS_Error error_id);

// Handles.
File* storage_file_alloc(Storage* storage);
// Closes the handle first when it is open.
void storage_file_free(File* file);
// True from the open request on, also after a failed open: close the handle after any open.
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);

// Files. An open of a path that is already open in a conflicting way (only readers share a
// path) waits until it is closed, or answers FSE_ALREADY_OPEN at once with FSOM_NONBLOCKING.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode);
bool storage_file_close(File* file);
// Transfers in requests of at most 65535 bytes; stops at an error or a short piece.
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
// From the start, or forward from the current position when from_start is false.
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
uint64_t storage_file_size(File* file);
// Cuts the file at the current position.
bool storage_file_truncate(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
// A stat succeeds and the entry is not a directory.
bool storage_file_exists(Storage* storage, const char* path);

// Directories. An open waits while the path is open elsewhere.
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
// The next entry; fileinfo and name may be null, the name is cut to name_length with its
// terminator. False with FSE_NOT_EXIST after the last entry.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);

// Paths.
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
// fileinfo may be null (an existence test).
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
// A file or an empty directory.
FS_Error storage_common_remove(Storage* storage, const char* path);
// One level; FSE_EXIST when it is there already.
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space, bool* is_read_only);
// Rewrites the aliases of `path` in place and creates the application's folder.
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, MavoString* path);
// Both name the same entry of one ready storage (letter case ignored).
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
// `child` lies in or at `parent`.
bool storage_common_is_subdir(Storage* storage, const char* parent, const char* child);
// A mkdir for which an existing folder is success too.
bool storage_simply_mkdir(Storage* storage, const char* path);
// Creates the folder and every missing parent.
bool storage_simply_mkpath(Storage* storage, const char* path);
// The first of filename, filename1, filename2, ... with the extension that does not exist in
// dirname, without the extension; filename itself when max_len leaves no room for a number.
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, MavoString* nextfilename,
                               uint8_t max_len);

// The card.
FS_Error storage_sd_format(Storage* storage, const char* path);
// Partitions and formats the whole card; `path` must be "/".
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_mount(Storage* storage, const char* path);
FS_Error storage_sd_unmount(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
bool storage_backup_set_readonly(Storage* storage, bool readonly);

// Syncs every file open for writing, then stops serving; returns when that is done.
void storage_common_shutdown(Storage* storage);
// The channel of StorageEvent messages: one per closed file or directory.
MavoPubSub* storage_get_pubsub(Storage* storage);

#ifdef __cplusplus
}
#endif
