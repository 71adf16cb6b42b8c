/*
 * Routes FatFs's disk calls to the driver linked for a physical drive and supplies the SD card's
 * driver. sd_disk_link fills the table from slot 0, and the disk_* functions look the drive number
 * up there, so a driver has to be linked before FatFs can reach it. An unlinked number yields
 * STA_NOINIT or RES_PARERR. The sd_* functions reduce the card layer's error codes to FatFs
 * results.
 */
#include "applications/services/storage/sd_diskio.h"

#include "hal/rtc.h"
#include "hal/sdmmc.h"

namespace {

constexpr size_t kTimeoutMs = 10000;
constexpr unsigned kMaxDrives = 2;

const SdDiskDriver* g_drives[kMaxDrives];
unsigned g_linked;

// The card is brought up by the storage start-up, not by the file system.
DSTATUS sd_initialize(BYTE) {
    return 0;
}

DSTATUS sd_status(BYTE) {
    return mavo_hal_sd_alive() ? 0 : STA_NOINIT;
}

DRESULT sd_read(BYTE, BYTE* buffer, LBA_t sector, UINT count) {
    const MavoHalSdError e =
        mavo_hal_sdmmc_read_blocks(buffer, uint32_t(sector), uint32_t(count), kTimeoutMs);
    return e == MavoHalSdErrorNone ? RES_OK : RES_ERROR;
}

DRESULT sd_write(BYTE, const BYTE* buffer, LBA_t sector, UINT count) {
    const MavoHalSdError e =
        mavo_hal_sdmmc_write_blocks(buffer, uint32_t(sector), uint32_t(count), kTimeoutMs);
    return e == MavoHalSdErrorNone ? RES_OK : RES_ERROR;
}

DRESULT sd_ioctl(BYTE, BYTE command, void* buffer) {
    // This comes before CTRL_SYNC, so a sync with the card gone reports RES_NOTRDY rather than
    // success.
    if (!mavo_hal_sd_alive()) {
        return RES_NOTRDY;
    }
    if (command == CTRL_SYNC) {
        return RES_OK; // every write is complete when it returns
    }
    // Relies on FatFs numbering its generic commands from CTRL_SYNC at 0 to GET_BLOCK_SIZE at 3.
    // Higher ones, such as CTRL_TRIM, stop here, which leaves one command for the default case
    // below.
    if (command > GET_BLOCK_SIZE) {
        return RES_PARERR;
    }
    MavoHalSdInfo info;
    if (mavo_hal_sdmmc_get_card_info(&info) != MavoHalSdErrorNone) {
        return RES_NOTRDY;
    }
    switch (command) {
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t*>(buffer) = info.logical_block_count;
        break;
    case GET_SECTOR_SIZE:
        *static_cast<WORD*>(buffer) = WORD(info.logical_block_size);
        break;
    default: // GET_BLOCK_SIZE
        *static_cast<DWORD*>(buffer) = info.logical_block_size;
        break;
    }
    return RES_OK;
}

const SdDiskDriver* drive(BYTE pdrv) {
    // Slots fill in order and are not released, so comparing with the count is enough to know that
    // a slot was linked.
    return pdrv < g_linked ? g_drives[pdrv] : nullptr;
}

} // namespace

extern "C" {

const SdDiskDriver sd_fatfs_driver = {sd_initialize, sd_status, sd_read, sd_write, sd_ioctl};

// Volume 0 is the card's first partition, volume 1 its second.
PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

bool sd_disk_link(const SdDiskDriver* driver, char path[4]) {
    if (g_linked >= kMaxDrives) {
        return false;
    }
    // The digit is the slot number before the increment below: the first driver gets "0:/". The
    // buffer needs all four bytes for the terminator, and stays untouched when linking fails.
    path[0] = char('0' + g_linked);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    g_drives[g_linked++] = driver;
    return true;
}

DSTATUS disk_initialize(BYTE pdrv) {
    const SdDiskDriver* d = drive(pdrv);
    return d ? d->initialize(pdrv) : STA_NOINIT;
}

DSTATUS disk_status(BYTE pdrv) {
    const SdDiskDriver* d = drive(pdrv);
    return d ? d->status(pdrv) : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buffer, LBA_t sector, UINT count) {
    const SdDiskDriver* d = drive(pdrv);
    return d ? d->read(pdrv, buffer, sector, count) : RES_PARERR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buffer, LBA_t sector, UINT count) {
    const SdDiskDriver* d = drive(pdrv);
    return d ? d->write(pdrv, buffer, sector, count) : RES_PARERR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE command, void* buffer) {
    const SdDiskDriver* d = drive(pdrv);
    return d ? d->ioctl(pdrv, command, buffer) : RES_PARERR;
}

// File times from the real-time clock, in the FAT layout (years from 1980).
DWORD get_fattime(void) {
    const DateTimeMs now = mavo_hal_rtc_get_datetime();
    const DateTime& t = now.dt;
    // Years before 1980 are clamped to 0, since the subtraction would otherwise wrap; 2024 gives
    // 44.
    const unsigned year = t.date.year < 1980 ? 0 : t.date.year - 1980u;
    // Seconds are stored halved to fit five bits, so 59 becomes 29 and reads back as 58.
    return DWORD(year) << 25 | DWORD(t.date.month) << 21 | DWORD(t.date.dayofmonth) << 16 |
           DWORD(t.time.hour) << 11 | DWORD(t.time.minute) << 5 | DWORD(t.time.second / 2);
}

} // extern "C"
