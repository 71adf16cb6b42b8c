// Names: path components, case-insensitive comparison, FAT short names and their aliases.
#include "ff_internal.h"

namespace fat {

BYTE sfn_sum(const BYTE* sfn) {
    BYTE s = 0;
    for (int i = 0; i < 11; ++i) {
        s = BYTE(((s & 1) << 7) + (s >> 1) + sfn[i]);
    }
    return s;
}

// Short name (with case flags) as UTF-16 text.
UINT sfn_text(const BYTE* e, WCHAR* out) {
    UINT n = 0;
    BYTE nt = e[12];
    for (int i = 0; i < 8; ++i) {
        BYTE c = e[i];
        if (c == ' ') {
            break;
        }
        if (i == 0 && c == 0x05) {
            c = 0xE5;
        }
        WCHAR w = oem_to_uni(c);
        if ((nt & 0x08) && w >= 'A' && w <= 'Z') {
            w = WCHAR(w + 0x20);
        }
        out[n++] = w;
    }
    if (e[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && e[i] != ' '; ++i) {
            WCHAR w = oem_to_uni(e[i]);
            if ((nt & 0x10) && w >= 'A' && w <= 'Z') {
                w = WCHAR(w + 0x20);
            }
            out[n++] = w;
        }
    }
    return n;
}

bool same_name(const FATFS* fs, const WCHAR* a, UINT na, const WCHAR* b, UINT nb) {
    if (na != nb) {
        return false;
    }
    for (UINT i = 0; i < na; ++i) {
        if (a[i] != b[i] && upcase(fs, a[i]) != upcase(fs, b[i])) {
            return false;
        }
    }
    return true;
}

namespace {

bool lfn_char_ok(DWORD c) {
    if (c < 0x20) {
        return false;
    }
    switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|':
    case 0x7F:
        return false;
    default:
        return true;
    }
}

} // namespace

// Parses the next path component into fs->lfnbuf. *last tells whether it was the final one.
FRESULT create_name(FATFS* fs, const TCHAR** path, bool* last) {
    const TCHAR* p = *path;
    UINT n = 0;
    while (*p && *p != '/' && *p != '\\') {
        DWORD c = utf8_decode(&p);
        if (c == 0xFFFFFFFF || !lfn_char_ok(c)) {
            return FR_INVALID_NAME;
        }
        if (c >= 0x10000) {
            if (n + 2 > FF_MAX_LFN) {
                return FR_INVALID_NAME;
            }
            c -= 0x10000;
            fs->lfnbuf[n++] = WCHAR(0xD800 + (c >> 10));
            fs->lfnbuf[n++] = WCHAR(0xDC00 + (c & 0x3FF));
        } else {
            if (n + 1 > FF_MAX_LFN) {
                return FR_INVALID_NAME;
            }
            fs->lfnbuf[n++] = WCHAR(c);
        }
    }
    while (*p == '/' || *p == '\\') {
        ++p;
    }
    *last = *p == 0;
    *path = p;
    // FAT ignores trailing spaces and dots; exFAT keeps them as part of the name ("b.", "x ").
    // A name of nothing but dots and spaces ("." and ".." among them) is none on either.
    UINT kept = n;
    while (kept && (fs->lfnbuf[kept - 1] == ' ' || fs->lfnbuf[kept - 1] == '.')) {
        --kept;
    }
    if (!kept) {
        return FR_INVALID_NAME;
    }
    if (fs->fs_type != FS_EXFAT) {
        n = kept;
    }
    fs->lfnbuf[n] = 0;
    fs->lfnlen = WORD(n);
    return FR_OK;
}

namespace {

bool sfn_char_ok(WCHAR c) {
    if (c >= 'A' && c <= 'Z') {
        return true;
    }
    if (c >= 'a' && c <= 'z') {
        return true;
    }
    if (c >= '0' && c <= '9') {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '-':
    case '@':
    case '^':
    case '_':
    case '`':
    case '{':
    case '}':
    case '~':
        return true;
    default:
        return false;
    }
}

} // namespace

// Makes the short name of the name in fs->lfnbuf. When the name is not a plain 8.3 name, *need_lfn
// is set and the base and extension for a numbered name are left in reg.
void make_sfn(FATFS* fs, BYTE* sfn, BYTE* nt, bool* need_lfn, Reg* reg) {
    const WCHAR* nm = fs->lfnbuf;
    UINT len = fs->lfnlen;
    std::memset(sfn, ' ', 11);
    *nt = 0;
    int dot = -1;
    for (int i = int(len) - 1; i >= 0; --i) {
        if (nm[i] == '.') {
            dot = i;
            break;
        }
    }
    // Plain 8.3?
    bool plain = dot != 0;
    UINT blen = dot < 0 ? len : UINT(dot);
    UINT elen = dot < 0 ? 0 : len - dot - 1;
    if (blen == 0 || blen > 8 || elen > 3 || (dot >= 0 && elen == 0)) {
        plain = false;
    }
    int bcase = 0; // bit0 lower seen, bit1 upper seen
    int ecase = 0;
    for (UINT i = 0; plain && i < len; ++i) {
        if (int(i) == dot) {
            continue;
        }
        WCHAR c = nm[i];
        if (!sfn_char_ok(c)) {
            plain = false;
            break;
        }
        int& cs = (dot >= 0 && int(i) > dot) ? ecase : bcase;
        if (c >= 'a' && c <= 'z') {
            cs |= 1;
        } else if (c >= 'A' && c <= 'Z') {
            cs |= 2;
        }
    }
    if (plain && bcase != 3 && ecase != 3) {
        for (UINT i = 0; i < blen; ++i) {
            sfn[i] = BYTE(upcase(fs, nm[i]));
        }
        for (UINT i = 0; i < elen; ++i) {
            sfn[8 + i] = BYTE(upcase(fs, nm[dot + 1 + i]));
        }
        *nt = BYTE((bcase == 1 ? 0x08 : 0) | (ecase == 1 ? 0x10 : 0));
        *need_lfn = false;
        return;
    }
    *need_lfn = true;
    // Base for a numbered name: legal characters upper-cased, others '_', spaces and dots dropped.
    UINT start = 0;
    while (start < len && (nm[start] == '.' || nm[start] == ' ')) {
        ++start;
    }
    int edot = (dot > int(start)) ? dot : -1;
    UINT bl = 0;
    UINT bend = edot >= 0 ? UINT(edot) : len;
    for (UINT i = start; i < bend && bl < 8; ++i) {
        WCHAR c = nm[i];
        if (c == ' ' || c == '.') {
            continue;
        }
        reg->base[bl++] = sfn_char_ok(c) ? BYTE(upcase(fs, c)) : '_';
    }
    if (bl == 0) {
        reg->base[bl++] = '_';
    }
    reg->base_len = bl;
    std::memset(reg->ext, ' ', 3);
    if (edot >= 0) {
        UINT el = 0;
        for (UINT i = UINT(edot) + 1; i < len && el < 3; ++i) {
            WCHAR c = nm[i];
            if (c == ' ') {
                continue;
            }
            reg->ext[el++] = sfn_char_ok(c) ? BYTE(upcase(fs, c)) : '_';
        }
    }
}

void numbered_sfn(const Reg* reg, DWORD n, BYTE* sfn) {
    char digits[12];
    int nd = 0;
    for (DWORD v = n; v; v /= 10) {
        digits[nd++] = char('0' + v % 10);
    }
    std::memset(sfn, ' ', 11);
    UINT keep = reg->base_len;
    if (keep > UINT(7 - nd)) {
        keep = UINT(7 - nd);
    }
    std::memcpy(sfn, reg->base, keep);
    sfn[keep] = '~';
    for (int i = 0; i < nd; ++i) {
        sfn[keep + 1 + i] = BYTE(digits[nd - 1 - i]);
    }
    std::memcpy(sfn + 8, reg->ext, 3);
}
} // namespace fat
