// Tar archives on the card (plain, gzip- or heatshrink-compressed, told apart by their first
// bytes), unpacked into a folder with an optional filter, name converter and progress.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mavo_string.h"
#include "toolbox/storage_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarArchive TarArchive;

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a', // detected from the content
} TarOpenMode;

// False skips the entry.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
// May rewrite a file entry's name before it is joined to the destination.
typedef void (*TarArchiveNameConverter)(MavoString* name);

#define HEATSHRINK_MAGIC 0x53445348u // "HSDS", little-endian
#define GZIP_MAGIC "\x1f\x8b\x08"
#define USTAR_MAGIC                                                                                \
    "ustar\0"                                                                                      \
    "00"

TarArchive* tar_archive_alloc(Storage* storage);
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);
bool tar_archive_unpack_to(TarArchive* archive, const char* destination,
                           TarArchiveNameConverter converter);
// In read modes: the byte position in the archive file and its size (compressed bytes for
// compressed archives); either pointer may be null. False in write mode.
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total);
void tar_archive_free(TarArchive* archive);

#ifdef __cplusplus
}
#endif
