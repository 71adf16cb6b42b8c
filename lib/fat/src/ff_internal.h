// Internals shared by the parts of the FAT/exFAT library.
#pragma once

#include <cstring>

#include "diskio.h"
#include "ff.h"

namespace fat {

inline WORD ld16(const BYTE* p) {
    return WORD(p[0] | (p[1] << 8));
}
inline DWORD ld32(const BYTE* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
inline QWORD ld64(const BYTE* p) {
    return QWORD(ld32(p)) | QWORD(ld32(p + 4)) << 32;
}
inline void st16(BYTE* p, WORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
    st16(p, WORD(v));
    st16(p + 2, WORD(v >> 16));
}
inline void st64(BYTE* p, QWORD v) {
    st32(p, DWORD(v));
    st32(p + 4, DWORD(v >> 32));
}

// Unicode helpers (ff_unicode.cpp).
WCHAR upcase(WCHAR c);
WCHAR oem_to_uni(BYTE c); // code page 437 byte -> UTF-16 (0 when none)
BYTE uni_to_oem(WCHAR c); // UTF-16 -> code page 437 byte (0 when none)
// Decodes one UTF-8 code point; returns 0xFFFFFFFF on an invalid sequence.
DWORD utf8_decode(const TCHAR** p);
// Appends the UTF-16 string as UTF-8 to out (capacity cap including the terminator). Returns the
// length written, or -1 when it does not fit or holds a lone surrogate.
int utf16_to_utf8(const WCHAR* s, UINT n, TCHAR* out, UINT cap);

// exFAT checksums.
WORD xname_hash(const WCHAR* name, UINT len);
WORD xset_checksum(const BYTE* set, UINT entries);
DWORD xboot_checksum_add(DWORD sum, const BYTE* sector, UINT ss, bool first);
// Writes the compressed up-case table (as written by f_mkfs) into out; returns its size in bytes.
// With out == nullptr only the size is returned. Bytes are produced from offset `from` and at most
// `cap` bytes are written.
UINT upcase_table(BYTE* out, UINT from, UINT cap, DWORD* checksum);

inline constexpr DWORD kMaxDirFat = 0x200000;     // bytes of a FAT directory
inline constexpr DWORD kMaxDirExfat = 0x10000000; // bytes of an exFAT directory
inline constexpr LBA_t kNoSector = ~LBA_t(0);

extern FATFS* g_volumes[FF_VOLUMES];

int parse_drive(const TCHAR** path); // volume number, -1 when the prefix is invalid
FRESULT sync_window(FATFS* fs);
FRESULT move_window(FATFS* fs, LBA_t sect);
WORD sector_size(FATFS* fs);
DWORD now_stamp();

} // namespace fat
