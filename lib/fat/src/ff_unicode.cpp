// Character conversions and checksums of the FAT/exFAT library.
#include "ff_internal.h"

namespace fat {
namespace {

#include "ff_tables.inc"

// The built-in case mapping: the recommended table as runs, expanded at compile time.
struct CaseRuns {
    FF_CASERUN runs[FF_UPCASE_RUNS];
    UINT n;
    bool ok;
};

// Feeds the whole table through UpcaseReader during constant evaluation. A table that does not fit
// ends with ok false, so it stops the build at the static_assert rather than failing at run time.
constexpr CaseRuns expand_recommended() {
    CaseRuns c{};
    UpcaseReader reader(c.runs, FF_UPCASE_RUNS);
    for (WORD w : kUpcaseTable) {
        reader.word(w);
    }
    c.n = reader.runs();
    c.ok = reader.ok();
    return c;
}

constexpr CaseRuns kRecommended = expand_recommended();
static_assert(kRecommended.ok, "the recommended up-case table expands into FF_UPCASE_RUNS runs");

constexpr DWORD recommended_checksum() {
    DWORD sum = 0;
    for (WORD w : kUpcaseTable) {
        // Low byte before high byte, the order in which the table lies on disk, so the sum agrees
        // with the one load_upcase takes byte by byte.
        sum = checksum_add(checksum_add(sum, BYTE(w)), BYTE(w >> 8));
    }
    return sum;
}
static_assert(recommended_checksum() == kUpcaseTableChecksum, "up-case table as published");

// Needs runs sorted by first, without overlap, and a step that is not zero. A run 0x101-0x12F with
// step 2 and delta -1 would map 0x103 to 0x102 but return 0x102 unchanged, as its offset of 1 is
// no multiple of the step.
WCHAR case_lookup(const FF_CASERUN* runs, UINT n, WCHAR c) {
    // The last run starting at or before c is the only one that can hold it.
    UINT lo = 0;
    UINT hi = n;
    while (lo < hi) {
        UINT mid = (lo + hi) / 2;
        if (runs[mid].first <= c) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) {
        return c;
    }
    const FF_CASERUN& r = runs[lo - 1];
    if (c <= r.last && (c - r.first) % r.step == 0) {
        return WCHAR(c + r.delta);
    }
    return c;
}

} // namespace

WCHAR upcase(const FATFS* fs, WCHAR c) {
    if (fs && fs->fs_type == FS_EXFAT) {
        return case_lookup(fs->upcase, fs->n_upcase, c);
    }
    return case_lookup(kRecommended.runs, kRecommended.n, c);
}

WCHAR oem_to_uni(BYTE c) {
    if (c < 0x80) {
        return c;
    }
    return kCp437High[c - 0x80];
}

// Returns 0 when the code page lacks the character, the same value as for U+0000.
BYTE uni_to_oem(WCHAR c) {
    if (c < 0x80) {
        return BYTE(c);
    }
    for (int i = 0; i < 128; ++i) {
        if (kCp437High[i] == c) {
            return BYTE(0x80 + i);
        }
    }
    return 0;
}

// Moves *pp past the character only on success; on 0xFFFFFFFF it stays put. A terminating zero
// decodes as 0 and is stepped over, so the caller has to test for the end first.
DWORD utf8_decode(const TCHAR** pp) {
    const BYTE* p = reinterpret_cast<const BYTE*>(*pp);
    DWORD c = *p++;
    int more = 0;
    if (c >= 0x80) {
        if ((c & 0xE0) == 0xC0) {
            c &= 0x1F;
            more = 1;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F;
            more = 2;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07;
            more = 3;
        } else {
            return 0xFFFFFFFF;
        }
        for (int i = 0; i < more; ++i) {
            BYTE b = *p;
            // The string's terminating zero fails this test too, so a sequence cut short at the
            // end is never read beyond it.
            if ((b & 0xC0) != 0x80) {
                return 0xFFFFFFFF;
            }
            ++p;
            c = c << 6 | (b & 0x3F);
        }
        static const DWORD kMin[4] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, surrogates and values past Unicode. The bytes C0 AF decode to
        // 0x2F, below the 0x80 minimum for two bytes; accepted, they would be a second spelling of
        // '/'.
        if (c < kMin[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return 0xFFFFFFFF;
        }
    }
    *pp = reinterpret_cast<const TCHAR*>(p);
    return c;
}

// Returns the length in bytes without the terminator, or -1 for an unpaired surrogate or too
// little room. After -1, out may hold part of the text and has no terminator.
int utf16_to_utf8(const WCHAR* s, UINT n, TCHAR* out, UINT cap) {
    UINT o = 0;
    auto put = [&](DWORD b) {
        // Keeps one byte back for the terminator: cap 4 takes three bytes of text.
        if (o + 1 >= cap) {
            return false;
        }
        out[o++] = TCHAR(b);
        return true;
    };
    for (UINT i = 0; i < n; ++i) {
        DWORD c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) {
                return -1;
            }
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return -1;
        }
        bool ok;
        if (c < 0x80) {
            ok = put(c);
        } else if (c < 0x800) {
            ok = put(0xC0 | c >> 6) && put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            ok = put(0xE0 | c >> 12) && put(0x80 | (c >> 6 & 0x3F)) && put(0x80 | (c & 0x3F));
        } else {
            ok = put(0xF0 | c >> 18) && put(0x80 | (c >> 12 & 0x3F)) &&
                 put(0x80 | (c >> 6 & 0x3F)) && put(0x80 | (c & 0x3F));
        }
        if (!ok) {
            return -1;
        }
    }
    // An empty name never calls put, so a buffer without room for the terminator has to be caught
    // here.
    if (cap == 0) {
        return -1;
    }
    out[o] = 0;
    return int(o);
}

WORD xname_hash(const FATFS* fs, const WCHAR* name, UINT len) {
    WORD h = 0;
    for (UINT i = 0; i < len; ++i) {
        WCHAR c = upcase(fs, name[i]);
        // Rotates the sum right by one bit and adds a byte, low byte first. Because the character
        // is up-cased before, names that differ only in case get the same hash.
        h = WORD(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c & 0xFF));
        h = WORD(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c >> 8));
    }
    return h;
}

WORD xset_checksum(const BYTE* set, UINT entries) {
    WORD sum = 0;
    UINT n = entries * 32;
    for (UINT i = 0; i < n; ++i) {
        // Bytes 2 and 3 of the first entry store this checksum, so they cannot be part of it.
        if (i == 2 || i == 3) {
            continue;
        }
        sum = WORD(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

DWORD xboot_checksum_add(DWORD sum, const BYTE* sector, UINT ss, bool first) {
    for (UINT i = 0; i < ss; ++i) {
        // The volume flags (106, 107) and the percentage in use (112) change while the volume is
        // used, without the boot checksum being renewed.
        if (first && (i == 106 || i == 107 || i == 112)) {
            continue;
        }
        sum = checksum_add(sum, sector[i]);
    }
    return sum;
}

UINT upcase_table(BYTE* out, UINT from, UINT cap, DWORD* checksum) {
    const UINT size = sizeof(kUpcaseTable);
    // Copies the slice starting at byte `from`, low byte of each word first. A null out copies
    // nothing, which lets a caller ask for the size or the checksum alone.
    for (UINT i = from; out && i < size && i - from < cap; ++i) {
        out[i - from] = BYTE(kUpcaseTable[i / 2] >> (i % 2 * 8));
    }
    if (checksum) {
        *checksum = kUpcaseTableChecksum;
    }
    return size;
}

} // namespace fat
