// The SD card backend of both storages: the operation table on our FAT library, one volume
// per partition ("0:/" the first, "1:/" the second), card bring-up, partitioning and
// formatting. Runs in the storage thread only.
#pragma once

#include <stddef.h>

#include "applications/services/storage/storage_i.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gives `storage` the card's operations on the next volume; logical unit 0 is "0:/".
void storage_ext_init(StorageData* storage, size_t logical_unit_number);
// Brings the card up; FSE_NOT_READY when the driver cannot.
FS_Error storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
// Partitions the whole card (the first partition 524 288 sectors, the second the rest) and
// formats both as exFAT. A card too small for the second partition is refused untouched.
FS_Error storage_ext_mk_partititons(void);
// The file system's result as the storage error.
FS_Error storage_ext_parse_error(int result);

#ifdef __cplusplus
}
#endif
