// The storage calls of the toolbox: the part of the storage API (file handles, file and path
// operations, with the storage service's names, values and semantics) that the file streams,
// the tar archive and crc32_calc_file use. This is the one place where the toolbox meets the
// storage service: until the service's own header exists, the declarations live here, and
// host tests define them over files in memory. When the service lands, this header includes
// the service's API instead and nothing else in the toolbox changes.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Storage Storage;
typedef struct File File;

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
    FSOM_NONBLOCKING = 32,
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

File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
FS_Error storage_file_get_error(File* file);
// The error's text ("file/dir not exist", ...; "unknown error" for a value outside the list).
const char* storage_error_get_desc(FS_Error error);

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
// From the start, or forward from the current position when from_start is false.
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_truncate(File* file);
bool storage_file_eof(File* file);

bool storage_file_exists(Storage* storage, const char* path);
FS_Error storage_common_remove(Storage* storage, const char* path);
bool storage_simply_mkpath(Storage* storage, const char* path);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, MavoString* nextfilename,
                               uint8_t max_len);

#ifdef __cplusplus
}
#endif
