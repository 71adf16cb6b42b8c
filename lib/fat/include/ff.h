/* Morvik FAT/exFAT library: the FatFs application interface (names, types, result codes and mode
 * bits as in FatFs R0.15), for FAT12, FAT16, FAT32 and exFAT volumes with long names.
 * See lib/fat/README.md for what is covered. */
#ifndef FF_DEFINED
#define FF_DEFINED 80286

#include <stddef.h>
#include <stdint.h>

#include "ffconf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int UINT;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef WORD WCHAR;
typedef char TCHAR;
typedef QWORD LBA_t;   /* sector number */
typedef QWORD FSIZE_t; /* file size and offset */

/* Volume-to-partition table, defined by the user: VolToPart[volume] = {physical drive, partition}
 * with partition 0 = automatic (first volume found), 1..4 = MBR primary partition. */
typedef struct {
    BYTE pd; /* physical drive */
    BYTE pt; /* partition: 0 auto, 1-4 */
} PARTITION;
extern PARTITION VolToPart[];

/* One run of a case mapping: the characters first, first + step, ... up to last map to
 * themselves + delta (modulo 0x10000); characters in no run map to themselves. */
typedef struct {
    WORD first;
    WORD last;
    WORD delta;
    WORD step; /* 1 or 2 */
} FF_CASERUN;

/* Volume object */
typedef struct {
    BYTE fs_type;    /* 0: not mounted, FS_FAT12, FS_FAT16, FS_FAT32, FS_EXFAT */
    BYTE pdrv;       /* physical drive */
    BYTE ldrv;       /* logical drive (volume) number */
    BYTE n_fats;     /* number of FATs written */
    BYTE wflag;      /* window holds changes */
    BYTE fsi_flag;   /* bit0: FSInfo to be written; bit7: FSInfo disabled */
    WORD id;         /* mount id: objects of an earlier mount are refused */
    WORD n_rootdir;  /* FAT12/16 root directory entries */
    WORD csize;      /* sectors per cluster */
    WORD ssize;      /* sector size in bytes */
    DWORD last_clst; /* last allocated cluster (allocation hint) */
    DWORD free_clst; /* free clusters, 0xFFFFFFFF when not known */
    DWORD n_fatent;  /* number of FAT entries: clusters + 2 */
    DWORD fsize;     /* sectors per FAT */
    LBA_t volbase;   /* first sector of the volume */
    LBA_t fatbase;   /* first sector of the (first) FAT */
    LBA_t dirbase;   /* FAT12/16: root directory sector; FAT32/exFAT: root directory cluster */
    LBA_t database;  /* first sector of cluster 2 */
    LBA_t bitbase;   /* exFAT: first sector of the allocation bitmap */
    LBA_t winsect;   /* sector held in win[] */
    LBA_t fsisect;   /* FAT32: FSInfo sector (0: none) */
    LBA_t bootsect2; /* FAT32: backup boot sector (0: none) */
    BYTE free_exact; /* free_clst has been counted on this mount */
    WORD lfnlen;     /* length of the name in lfnbuf */
    WORD itemlen;    /* length of the name in itembuf */
    WCHAR lfnbuf[FF_MAX_LFN + 1];             /* path component being looked up */
    WCHAR itembuf[FF_MAX_LFN + 1];            /* name of the directory item read */
    BYTE dirbuf[(FF_MAX_LFN + 44) / 15 * 32]; /* exFAT entry set working buffer */
    WORD n_upcase;                            /* exFAT: runs in upcase[] */
    FF_CASERUN upcase[FF_UPCASE_RUNS];        /* exFAT: the volume's up-case table, as runs */
    BYTE win[FF_MAX_SS];                      /* sector window: directories, FAT, bitmap */
} FATFS;

/* Object identifier shared by files and directories */
typedef struct {
    FATFS* fs;       /* volume */
    WORD id;         /* mount id of the volume when opened */
    BYTE attr;       /* attributes */
    BYTE stat;       /* exFAT: bit1 no FAT chain (contiguous) */
    DWORD sclust;    /* first cluster (0: none; FAT12/16 root) */
    FSIZE_t objsize; /* size (files; exFAT directories) */
    FSIZE_t vdl;     /* exFAT: valid data length */
    DWORD c_scl;     /* containing directory: first cluster */
    DWORD c_size;    /* containing directory: size (exFAT) */
    BYTE c_stat;     /* containing directory: stat */
    DWORD c_ofs;     /* index of the object's entry (exFAT: file entry; FAT: short entry) */
} FFOBJID;

/* File object */
typedef struct {
    FFOBJID obj;         /* object identifier */
    BYTE flag;           /* access mode and state */
    BYTE err;            /* abort flag: a hard error stopped the file */
    FSIZE_t fptr;        /* read/write pointer */
    DWORD clust;         /* cluster of fptr (0 when fptr is 0) */
    LBA_t sect;          /* sector held in buf[] (0: none) */
    LBA_t dir_sect;      /* FAT: sector of the short entry */
    UINT dir_ofs;        /* FAT: byte offset of the short entry in that sector */
    BYTE buf[FF_MAX_SS]; /* file data window */
} FIL;

/* Directory object */
typedef struct {
    FFOBJID obj;   /* object identifier */
    DWORD dptr;    /* current entry index */
    DWORD clust;   /* current cluster */
    LBA_t sect;    /* current sector (0: end of directory) */
    DWORD blk_ofs; /* index of the first entry of the last item read (0xFFFFFFFF: none) */
} DIR;

/* File information */
typedef struct {
    FSIZE_t fsize;                 /* size */
    WORD fdate;                    /* modified date */
    WORD ftime;                    /* modified time */
    BYTE fattrib;                  /* attributes */
    TCHAR altname[FF_SFN_BUF + 1]; /* short name (FAT), empty on exFAT */
    TCHAR fname[FF_LFN_BUF + 1];   /* name, UTF-8; empty at the end of a directory */
} FILINFO;

/* Format parameters of f_mkfs */
typedef struct {
    BYTE fmt;      /* FM_FAT, FM_FAT32, FM_EXFAT, any combination (FM_ANY), with FM_SFD */
    BYTE n_fat;    /* number of FATs (FAT12/16/32: 1 or 2; 0: 1) */
    UINT align;    /* data area alignment in sectors (0: block size of the drive) */
    UINT n_root;   /* FAT12/16 root directory entries (0: 512) */
    DWORD au_size; /* cluster size in bytes (0 or invalid: chosen by the volume size) */
} MKFS_PARM;

/* Result codes */
typedef enum {
    FR_OK = 0,          /* (0) Succeeded */
    FR_DISK_ERR,        /* (1) A hard error occurred in the low level disk I/O layer */
    FR_INT_ERR,         /* (2) Assertion failed: the file system is not consistent */
    FR_NOT_READY,       /* (3) The physical drive cannot work */
    FR_NO_FILE,         /* (4) Could not find the file */
    FR_NO_PATH,         /* (5) Could not find the path */
    FR_INVALID_NAME,    /* (6) The path name format is invalid */
    FR_DENIED,          /* (7) Access denied due to prohibited access or directory full */
    FR_EXIST,           /* (8) Access denied due to prohibited access */
    FR_INVALID_OBJECT,  /* (9) The file/directory object is invalid */
    FR_WRITE_PROTECTED, /* (10) The physical drive is write protected */
    FR_INVALID_DRIVE,   /* (11) The logical drive number is invalid */
    FR_NOT_ENABLED,     /* (12) The volume has no work area */
    FR_NO_FILESYSTEM,   /* (13) There is no valid FAT volume */
    FR_MKFS_ABORTED,    /* (14) The f_mkfs() aborted due to any problem */
    FR_TIMEOUT,         /* (15) Could not get a grant to access the volume within defined period */
    FR_LOCKED,          /* (16) The operation is rejected according to the file sharing policy */
    FR_NOT_ENOUGH_CORE, /* (17) LFN working buffer could not be allocated */
    FR_TOO_MANY_OPEN_FILES, /* (18) Number of open files > FF_FS_LOCK */
    FR_INVALID_PARAMETER    /* (19) Given parameter is invalid */
} FRESULT;

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
FRESULT f_setlabel(const TCHAR* label);
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work);

#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)
#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_rewind(fp) f_lseek((fp), 0)
#define f_rewinddir(dp) f_readdir((dp), 0)
#define f_rmdir(path) f_unlink(path)
#define f_unmount(path) f_mount(0, path, 0)

/* Time-stamp hook, supplied by the user: bits 31-25 year from 1980, 24-21 month, 20-16 day,
 * 15-11 hour, 10-5 minute, 4-0 second / 2. */
DWORD get_fattime(void);

/* File access mode and open method flags (3rd argument of f_open) */
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

/* Format options (fmt of MKFS_PARM) */
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

/* File system types (FATFS::fs_type) */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

/* File attribute bits */
#define AM_RDO 0x01 /* read only */
#define AM_HID 0x02 /* hidden */
#define AM_SYS 0x04 /* system */
#define AM_DIR 0x10 /* directory */
#define AM_ARC 0x20 /* archive */

#ifdef __cplusplus
}
#endif

#endif
