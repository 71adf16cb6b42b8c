/* Disk interface of the Morvik FAT/exFAT library (names and values as in FatFs's diskio.h).
 * The functions are supplied by whoever links the library. */
#ifndef DISKIO_DEFINED
#define DISKIO_DEFINED

#include "ff.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef BYTE DSTATUS;

typedef enum {
    RES_OK = 0, /* 0: successful */
    RES_ERROR,  /* 1: read/write error */
    RES_WRPRT,  /* 2: write protected */
    RES_NOTRDY, /* 3: not ready */
    RES_PARERR  /* 4: invalid parameter */
} DRESULT;

DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);

/* Disk status bits (DSTATUS) */
#define STA_NOINIT 0x01  /* drive not initialised */
#define STA_NODISK 0x02  /* no medium */
#define STA_PROTECT 0x04 /* write protected */

/* Generic ioctl commands */
#define CTRL_SYNC 0        /* complete pending writes */
#define GET_SECTOR_COUNT 1 /* LBA_t: number of sectors */
#define GET_SECTOR_SIZE 2  /* WORD: sector size in bytes */
#define GET_BLOCK_SIZE 3   /* DWORD: erase block size in sectors (1 when unknown) */
#define CTRL_TRIM 4        /* LBA_t[2]: sectors no longer used */

#ifdef __cplusplus
}
#endif

#endif
