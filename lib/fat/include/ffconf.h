/* Configuration of the Morvik FAT/exFAT library (names as in FatFs's ffconf.h).
 * Only the values below are supported; the ones marked "may be overridden" can be set by a
 * compile definition. */
#ifndef FFCONF_DEF
#define FFCONF_DEF 80286 /* configuration revision of the API this library follows */

#define FF_FS_READONLY 0  /* read and write */
#define FF_FS_MINIMIZE 0  /* every function */
#define FF_USE_MKFS 1     /* f_mkfs */
#define FF_USE_FASTSEEK 0 /* no cluster link map */
#define FF_USE_LABEL 1    /* f_getlabel, f_setlabel */
#define FF_USE_FORWARD 0
#define FF_USE_STRFUNC 0

#define FF_CODE_PAGE 437 /* OEM code page of short names */
#define FF_USE_LFN 2     /* long names; working buffers live in the volume object */
#define FF_MAX_LFN 255   /* longest name, in UTF-16 code units */
#define FF_LFN_UNICODE 2 /* TCHAR is char holding UTF-8 */
#ifndef FF_LFN_BUF
#define FF_LFN_BUF 765 /* FILINFO::fname bytes without terminator: 255 units as UTF-8 */
#endif
#define FF_SFN_BUF 12
#define FF_FS_RPATH 0 /* no current directory: every path starts at the volume's root */

#define FF_VOLUMES 2         /* logical drives "0:" and "1:" */
#define FF_STR_VOLUME_ID 0   /* drive numbers only */
#define FF_MULTI_PARTITION 1 /* volumes are bound to partitions by VolToPart[] */
#define FF_MIN_SS 512        /* sector sizes from 512 ... */
#define FF_MAX_SS 4096       /* ... to 4096 bytes: GET_SECTOR_SIZE is asked */
/* exFAT: runs of a volume's up-case table held at mount (the recommended table takes 119) */
#define FF_UPCASE_RUNS 256
#define FF_LBA64 1 /* 64-bit sector numbers (exFAT volumes); partition tables are MBR only */
#define FF_USE_TRIM 0

#define FF_FS_TINY 0      /* each file object has its own sector buffer */
#define FF_FS_EXFAT 1     /* exFAT */
#define FF_FS_NORTC 0     /* time-stamps from get_fattime(), supplied by the user */
#define FF_FS_NOFSINFO 1  /* FAT32 free count: scanned once, FSInfo kept up to date */
#define FF_FS_LOCK 0      /* no file lock: the caller keeps open rules */
#define FF_FS_REENTRANT 0 /* no locking: one thread uses the library */

#endif
