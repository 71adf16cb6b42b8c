// Character conversions and checksums of the FAT/exFAT library.
#include "ff_internal.h"

namespace fat {
namespace {

struct UpcaseRun {
    WORD first;
    WORD last;
    int delta;
    int step;
};

#include "ff_tables.inc"

} // namespace

WCHAR upcase(WCHAR c) {
    if (c < 0x61) {
        return c;
    }
    if (c <= 0x7A) {
        return WCHAR(c - 0x20);
    }
    // Runs are sorted by their first character: binary search for the last run starting at or
    // before c.
    int lo = 0;
    int hi = int(sizeof(kUpcaseRuns) / sizeof(kUpcaseRuns[0])) - 1;
    int found = -1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (kUpcaseRuns[mid].first <= c) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // Runs of step 2 can interleave with later runs, so look back over a few runs.
    for (int i = found; i >= 0 && i > found - 4; --i) {
        const UpcaseRun& r = kUpcaseRuns[i];
        if (c >= r.first && c <= r.last && (c - r.first) % r.step == 0) {
            return WCHAR(c + r.delta);
        }
    }
    return c;
}

WCHAR oem_to_uni(BYTE c) {
    if (c < 0x80) {
        return c;
    }
    return kCp437High[c - 0x80];
}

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
            if ((b & 0xC0) != 0x80) {
                return 0xFFFFFFFF;
            }
            ++p;
            c = c << 6 | (b & 0x3F);
        }
        static const DWORD kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (c < kMin[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return 0xFFFFFFFF;
        }
    }
    *pp = reinterpret_cast<const TCHAR*>(p);
    return c;
}

int utf16_to_utf8(const WCHAR* s, UINT n, TCHAR* out, UINT cap) {
    UINT o = 0;
    auto put = [&](DWORD b) {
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
    if (cap == 0) {
        return -1;
    }
    out[o] = 0;
    return int(o);
}

WORD xname_hash(const WCHAR* name, UINT len) {
    WORD h = 0;
    for (UINT i = 0; i < len; ++i) {
        WCHAR c = upcase(name[i]);
        h = WORD(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c & 0xFF));
        h = WORD(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c >> 8));
    }
    return h;
}

WORD xset_checksum(const BYTE* set, UINT entries) {
    WORD sum = 0;
    UINT n = entries * 32;
    for (UINT i = 0; i < n; ++i) {
        if (i == 2 || i == 3) {
            continue;
        }
        sum = WORD(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

DWORD xboot_checksum_add(DWORD sum, const BYTE* sector, UINT ss, bool first) {
    for (UINT i = 0; i < ss; ++i) {
        if (first && (i == 106 || i == 107 || i == 112)) {
            continue;
        }
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + sector[i];
    }
    return sum;
}

UINT upcase_table(BYTE* out, UINT from, UINT cap, DWORD* checksum) {
    // The table maps every character from 0 up; a run of characters that map to themselves is
    // written as 0xFFFF followed by the run length.
    UINT pos = 0; // byte position in the table
    DWORD sum = 0;
    auto emit = [&](WORD v) {
        for (int k = 0; k < 2; ++k) {
            BYTE b = BYTE(k == 0 ? v : v >> 8);
            sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
            if (out && pos >= from && pos - from < cap) {
                out[pos - from] = b;
            }
            ++pos;
        }
    };
    DWORD c = 0;
    while (c <= 0xFFFF) {
        DWORD run = 0;
        while (c + run <= 0xFFFF && upcase(WCHAR(c + run)) == c + run) {
            ++run;
        }
        if (run >= 2) {
            emit(0xFFFF);
            emit(WORD(run));
            c += run;
        } else if (run == 1) {
            emit(WORD(c));
            ++c;
        } else {
            emit(upcase(WCHAR(c)));
            ++c;
        }
    }
    if (checksum) {
        *checksum = sum;
    }
    return pos;
}

} // namespace fat
