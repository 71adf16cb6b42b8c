// The FatFs disk interface over the card driver: a table of disk operations per linked
// drive, which disk_initialize, disk_status, disk_read, disk_write and disk_ioctl dispatch to
// by physical drive. The card is drive 0; its first partition is volume "0:/", its second
// "1:/".
#pragma once

#include <stdbool.h>

#include "diskio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    DSTATUS (*initialize)(BYTE lun);
    DSTATUS (*status)(BYTE lun);
    DRESULT (*read)(BYTE lun, BYTE* buffer, LBA_t sector, UINT count);
    DRESULT (*write)(BYTE lun, const BYTE* buffer, LBA_t sector, UINT count);
    DRESULT (*ioctl)(BYTE lun, BYTE command, void* buffer);
} SdDiskDriver;

// The card's operations: blocks through mavo_hal_sdmmc_*, 10 000 ms for each transfer.
extern const SdDiskDriver sd_fatfs_driver;

// Links `driver` as the next drive and writes its volume prefix ("0:/", "1:/") into `path`.
// At most two drives can be linked; false when both are taken.
bool sd_disk_link(const SdDiskDriver* driver, char path[4]);

#ifdef __cplusplus
}
#endif
