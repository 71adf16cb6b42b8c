// The binary font loader: ".font" files as lv_font_conv --format bin writes them (tables
// head, cmap, loca, glyf and an optional kern, little-endian), into a text-font whose glyph
// bitmaps are unpacked (and decompressed) once, at load. Every offset and count of the file is
// checked against its size: a broken file gives null and leaks nothing.
#include <string.h>

#include "internal.h"

namespace {

// Bounds-checked little-endian access to the file. A read past the end returns 0 and clears ok,
// which is not set again, so callers may do a batch of reads and test ok once afterwards.
struct Reader {
    const uint8_t* data;
    uint32_t size;
    bool ok = true;

    uint32_t u(uint32_t at, uint32_t bytes) {
        // Comparing bytes with size - at, after at is known not to exceed size, keeps a huge
        // offset from wrapping the sum.
        if (at > size || bytes > size - at) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (uint32_t i = 0; i < bytes; i++) {
            v |= static_cast<uint32_t>(data[at + i]) << (8 * i);
        }
        return v;
    }
    int32_t s16(uint32_t at) { return static_cast<int16_t>(u(at, 2)); }
};

// Reads a bit stream, most significant bit first: from the byte 0xB0 (10110000), read(3) gives 5
// and a following read(2) gives 2. Running past size_bits returns 0 and leaves ok false for good.
struct Bits {
    const uint8_t* data;
    uint32_t size_bits;
    uint32_t pos = 0;
    bool ok = true;

    uint32_t read(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (pos >= size_bits) {
                ok = false;
                return 0;
            }
            v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1u);
            pos++;
        }
        return v;
    }
    int32_t read_signed(uint32_t n) {
        uint32_t v = read(n);
        // Two's complement of n bits: for n = 4, 14 has its top bit set and becomes 14 - 16 = -2.
        // With n = 0 the value is 0.
        if (n > 0 && (v & (1u << (n - 1))) != 0) {
            return static_cast<int32_t>(v) - static_cast<int32_t>(1u << n);
        }
        return static_cast<int32_t>(v);
    }
};

// at is the table's offset in the file. size counts the whole table with its 8 bytes of size and
// tag, so at + size is where the next table begins.
struct Table {
    uint32_t at = 0;
    uint32_t size = 0;
};

struct Head {
    uint32_t ascent, loca_format, gid_format, adv_format, bpp, xy_bits, wh_bits, adv_bits;
    uint32_t compression, kern_scale;
    int32_t descent, underline_position, underline_thickness;
};

// Everything one loaded font owns, freed together.
struct BinFont {
    // Has to stay the first member, because lv_binfont_destroy casts the font pointer back to the
    // BinFont.
    lv_font_t font;
    lv_font_fmt_txt_dsc_t dsc;
    lv_font_fmt_txt_cmap_t* cmaps;
    lv_font_fmt_txt_glyph_dsc_t* glyphs;
    uint8_t* bitmaps;
    void* cmap_lists; // unicode and glyph-id lists of all maps
    lv_font_fmt_txt_kern_pair_t pairs;
    lv_font_fmt_txt_kern_classes_t classes;
    void* kern_data;
};

// Also used for a font that failed halfway: the BinFont is allocated zeroed, so what was not
// loaded yet is null.
void free_font(BinFont* f) {
    if (f == nullptr) {
        return;
    }
    lv_free(f->cmaps);
    lv_free(f->glyphs);
    lv_free(f->bitmaps);
    lv_free(f->cmap_lists);
    lv_free(f->kern_data);
    lv_free(f);
}

bool find_table(Reader& r, uint32_t at, const char* tag, Table* t) {
    uint32_t size = r.u(at, 4);
    // The checks run left to right: size is at least 8 and within the file before the tag is
    // compared, so memcmp stays inside the data.
    if (!r.ok || size < 8 || size > r.size - at || memcmp(r.data + at + 4, tag, 4) != 0) {
        return false;
    }
    *t = Table{at, size};
    return true;
}

bool read_head(Reader& r, const Table& t, Head* h) {
    // 42 bytes reach up to the compression field. The underline fields come after it and are read
    // only when the table is long enough; otherwise they are 0.
    if (t.size < 42) {
        return false;
    }
    uint32_t a = t.at;
    h->ascent = r.u(a + 16, 2);
    h->descent = r.s16(a + 18);
    h->kern_scale = r.u(a + 32, 2);
    h->loca_format = r.u(a + 34, 1);
    h->gid_format = r.u(a + 35, 1);
    h->adv_format = r.u(a + 36, 1);
    h->bpp = r.u(a + 37, 1);
    h->xy_bits = r.u(a + 38, 1);
    h->wh_bits = r.u(a + 39, 1);
    h->adv_bits = r.u(a + 40, 1);
    h->compression = r.u(a + 41, 1);
    h->underline_position = t.size >= 44 ? r.s16(a + 42) : 0;
    h->underline_thickness = t.size >= 46 ? static_cast<int32_t>(r.u(a + 44, 2)) : 0;
    // Field widths are held to 16 bits so the values fit the 16-bit glyph fields and the shifts in
    // Bits::read_signed stay in range. A format outside the handled ones rejects the file.
    bool bpp_ok = h->bpp == 1 || h->bpp == 2 || h->bpp == 3 || h->bpp == 4 || h->bpp == 8;
    return r.ok && bpp_ok && h->loca_format <= 1 && h->gid_format <= 1 && h->adv_format <= 1 &&
           h->compression <= 2 && h->xy_bits <= 16 && h->wh_bits <= 16 && h->adv_bits <= 16;
}

// The table holds the map count at 8 and, from 12 on, one 16-byte record per map. A record's data
// offset counts from the start of the table. The lists are copied into one block shared by the
// maps.
bool read_cmaps(Reader& r, const Table& t, BinFont* f) {
    uint32_t n = r.u(t.at + 8, 4);
    if (!r.ok || n == 0 || n > 0xFFFF || 12 + n * 16 > t.size) {
        return false;
    }
    f->cmaps = static_cast<lv_font_fmt_txt_cmap_t*>(lv_malloc_zeroed(n * sizeof *f->cmaps));
    // Lists: at most 2 × 65535 uint16 entries per map; sized per map below.
    uint32_t list_bytes = 0;
    for (uint32_t i = 0; i < n; i++) {
        list_bytes += r.u(t.at + 12 + i * 16 + 12, 2) * 4u + r.u(t.at + 12 + i * 16 + 8, 2);
    }
    f->cmap_lists = lv_malloc(list_bytes + n + 2);
    if (f->cmaps == nullptr || f->cmap_lists == nullptr || !r.ok) {
        return false;
    }
    auto* lists = static_cast<uint8_t*>(f->cmap_lists);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t h = t.at + 12 + i * 16;
        uint32_t data = r.u(h, 4);
        lv_font_fmt_txt_cmap_t& m = f->cmaps[i];
        m.range_start = r.u(h + 4, 4);
        m.range_length = static_cast<uint16_t>(r.u(h + 8, 2));
        m.glyph_id_start = static_cast<uint16_t>(r.u(h + 10, 2));
        m.list_length = static_cast<uint16_t>(r.u(h + 12, 2));
        uint32_t type = r.u(h + 14, 1);
        // Type 2 is the map without a list, where ids follow the code points in order, so its data
        // offset is not checked.
        if (type > 3 || (type != 2 && (data >= t.size))) {
            return false;
        }
        m.type = static_cast<lv_font_fmt_txt_cmap_type_t>(type);
        uint32_t d = t.at + data;
        if (type == LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL) {
            if (data + m.range_length > t.size) {
                return false;
            }
            memcpy(lists, r.data + d, m.range_length);
            m.glyph_id_ofs_list = lists;
            lists += m.range_length;
            lists += reinterpret_cast<uintptr_t>(lists) & 1u; // keep uint16 lists aligned
        } else if (type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL ||
                   type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) {
            // A full sparse map has two uint16 lists of list_length entries, the code points and
            // then the glyph ids; a tiny one has just the code points. With 10 entries that is 40
            // or 20 bytes.
            uint32_t count = type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL ? 2u : 1u;
            if (data + m.list_length * 2u * count > t.size) {
                return false;
            }
            auto* u16 = reinterpret_cast<uint16_t*>(lists);
            for (uint32_t k = 0; k < m.list_length * count; k++) {
                u16[k] = static_cast<uint16_t>(r.u(d + k * 2, 2));
            }
            m.unicode_list = u16;
            if (count == 2) {
                m.glyph_id_ofs_list = u16 + m.list_length;
            }
            lists += m.list_length * 2u * count;
        }
    }
    f->dsc.cmaps = f->cmaps;
    f->dsc.cmap_num = static_cast<uint16_t>(n);
    return r.ok;
}

// Reads one glyph's pixels (bpp levels) into out, undoing the RLE and the line XOR.
bool read_pixels(Bits& b, const Head& h, uint32_t w, uint32_t hgt, uint8_t* out) {
    uint32_t n = w * hgt;
    if (h.compression == 0) {
        for (uint32_t i = 0; i < n; i++) {
            out[i] = static_cast<uint8_t>(b.read(h.bpp));
        }
        return b.ok;
    }
    // A repeated value switches to run mode: each 1 bit repeats it once more, a 0 ends the
    // run; the eleventh 1 is followed by a 6-bit count of further repeats, after which the
    // next value starts afresh.
    uint32_t i = 0;
    bool have_prev = false;
    uint8_t prev = 0;
    // Traced: the values 5, 5 and then the bits 1, 1, 0 give four pixels of 5. The eleventh 1 adds
    // no pixel itself, so the longest run is 2 + 10 + 63 = 75 pixels.
    while (i < n) {
        auto v = static_cast<uint8_t>(b.read(h.bpp));
        out[i++] = v;
        if (!(have_prev && v == prev)) {
            prev = v;
            have_prev = true;
            continue;
        }
        for (uint32_t ones = 0; i < n;) {
            if (b.read(1) == 0) {
                break;
            }
            if (++ones == 11) {
                uint32_t count = b.read(6);
                for (uint32_t k = 0; k < count && i < n; k++) {
                    out[i++] = v;
                }
                have_prev = false;
                break;
            }
            out[i++] = v;
        }
        if (!b.ok) {
            return false;
        }
    }
    if (h.compression == 1) {
        // Goes from the top down, since each line was stored as the XOR with the line above and
        // needs that line already restored. Compression 2 has the runs but not this step.
        for (uint32_t y = 1; y < hgt; y++) {
            for (uint32_t x = 0; x < w; x++) {
                out[y * w + x] ^= out[(y - 1) * w + x];
            }
        }
    }
    return b.ok;
}

// Works in two passes over the same offsets: the first fills the glyph descriptions and adds up
// the bitmap size, the second unpacks the pixels into the one block allocated between them.
bool read_glyphs(Reader& r, const Table& loca, const Table& glyf, const Head& h, BinFont* f) {
    uint32_t count = r.u(loca.at + 8, 4);
    uint32_t entry = h.loca_format == 0 ? 2 : 4;
    if (!r.ok || count == 0 || count > 65536 || 12 + count * entry > loca.size) {
        return false;
    }
    f->glyphs =
        static_cast<lv_font_fmt_txt_glyph_dsc_t*>(lv_malloc_zeroed(count * sizeof *f->glyphs));
    if (f->glyphs == nullptr) {
        return false;
    }
    // First pass: metrics and the size of the unpacked bitmaps.
    uint32_t total_bits = 0;
    uint32_t max_pixels = 0;
    for (uint32_t g = 0; g < count; g++) {
        uint32_t ofs = r.u(loca.at + 12 + g * entry, entry);
        // A glyph ends where the next begins, and the last one ends with the table. Offsets count
        // from the table start, so anything below 8 would point into its size and tag.
        uint32_t end = g + 1 < count ? r.u(loca.at + 12 + (g + 1) * entry, entry) : glyf.size;
        if (!r.ok || ofs < 8 || ofs > end || end > glyf.size) {
            return false;
        }
        Bits b{r.data + glyf.at + ofs, (end - ofs) * 8};
        if (end == ofs) {
            continue; // an empty glyph (id 0)
        }
        uint32_t adv = b.read(h.adv_bits);
        lv_font_fmt_txt_glyph_dsc_t& d = f->glyphs[g];
        // adv_w is in sixteenths of a pixel. Format 1 stores it that way; otherwise the file has
        // whole pixels, and 7 becomes 112.
        d.adv_w = h.adv_format == 1 ? adv : adv * 16;
        d.ofs_x = static_cast<int16_t>(b.read_signed(h.xy_bits));
        d.ofs_y = static_cast<int16_t>(b.read_signed(h.xy_bits));
        d.box_w = static_cast<uint16_t>(b.read(h.wh_bits));
        d.box_h = static_cast<uint16_t>(b.read(h.wh_bits));
        uint32_t pixels = static_cast<uint32_t>(d.box_w) * d.box_h;
        if (!b.ok || pixels > 256u * 256u) {
            return false;
        }
        // Each bitmap starts on a byte boundary: after 13 bits the next index is (13 + 7) / 8 = 2,
        // so the glyph starts at bit 16.
        d.bitmap_index = (total_bits + 7) / 8;
        total_bits = d.bitmap_index * 8 + pixels * h.bpp;
        max_pixels = pixels > max_pixels ? pixels : max_pixels;
    }
    f->bitmaps = static_cast<uint8_t*>(lv_malloc_zeroed((total_bits + 7) / 8 + 1));
    auto* levels = static_cast<uint8_t*>(lv_malloc(max_pixels + 1));
    bool ok = f->bitmaps != nullptr && levels != nullptr;
    // Second pass: the pixels, packed plain most significant bit first.
    for (uint32_t g = 0; ok && g < count; g++) {
        uint32_t ofs = r.u(loca.at + 12 + g * entry, entry);
        uint32_t end = g + 1 < count ? r.u(loca.at + 12 + (g + 1) * entry, entry) : glyf.size;
        const lv_font_fmt_txt_glyph_dsc_t& d = f->glyphs[g];
        if (end == ofs) {
            continue;
        }
        Bits b{r.data + glyf.at + ofs, (end - ofs) * 8};
        // Skips the metrics read in the first pass. The returned value is of no use for so many
        // bits; what matters is the advance of pos.
        b.read(h.adv_bits + 2 * h.xy_bits + 2 * h.wh_bits);
        ok = read_pixels(b, h, d.box_w, d.box_h, levels);
        uint32_t bit = d.bitmap_index * 8;
        for (uint32_t i = 0; ok && i < static_cast<uint32_t>(d.box_w) * d.box_h; i++) {
            for (uint32_t k = 0; k < h.bpp; k++, bit++) {
                // Level 5 at 3 bits per pixel is written as 1, 0, 1. Zeros are skipped, which
                // relies on the bitmaps being zeroed at allocation.
                if (((levels[i] >> (h.bpp - 1 - k)) & 1u) != 0) {
                    f->bitmaps[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
                }
            }
        }
    }
    lv_free(levels);
    f->dsc.glyph_dsc = f->glyphs;
    f->dsc.glyph_bitmap = f->bitmaps;
    f->dsc.bpp = static_cast<uint8_t>(h.bpp);
    return ok && r.ok;
}

bool read_kern(Reader& r, const Table& t, const Head& h, uint32_t glyph_count, BinFont* f) {
    uint32_t format = r.u(t.at + 8, 1);
    uint32_t a = t.at + 12;
    if (format == 0) {
        uint32_t n = r.u(a, 4);
        uint32_t id = h.gid_format == 0 ? 1 : 2;
        if (!r.ok || n > (t.size - 16) / (2 * id + 1)) {
            return false;
        }
        f->kern_data = lv_malloc(n * (2 * id + 1) + 1);
        if (f->kern_data == nullptr) {
            return false;
        }
        auto* ids = static_cast<uint8_t*>(f->kern_data);
        if (id == 1) {
            memcpy(ids, r.data + a + 4, n * 2);
        } else {
            auto* u16 = reinterpret_cast<uint16_t*>(ids);
            for (uint32_t k = 0; k < n * 2; k++) {
                u16[k] = static_cast<uint16_t>(r.u(a + 4 + k * 2, 2));
            }
        }
        memcpy(ids + n * 2 * id, r.data + a + 4 + n * 2 * id, n);
        // The block holds all id pairs first and then the values: with n = 3 and two-byte ids the
        // values start at byte 12. id - 1 turns the width into a 0 or 1 flag.
        f->pairs = lv_font_fmt_txt_kern_pair_t{ids, reinterpret_cast<int8_t*>(ids + n * 2 * id), n,
                                               static_cast<uint8_t>(id - 1)};
        f->dsc.kern_dsc = &f->pairs;
        f->dsc.kern_classes = 0;
    } else if (format == 3) {
        uint32_t m = r.u(a, 2);
        uint32_t wc = r.u(a + 2, 1);
        uint32_t hc = r.u(a + 3, 1);
        // m is the length of each class list and must cover all glyph ids. The data are m left
        // classes, m right classes and wc * hc values.
        if (!r.ok || m < glyph_count || 16 + 2 * m + wc * hc > t.size) {
            return false;
        }
        f->kern_data = lv_malloc(2 * m + wc * hc + 1);
        if (f->kern_data == nullptr) {
            return false;
        }
        auto* p = static_cast<uint8_t*>(f->kern_data);
        memcpy(p, r.data + a + 4, 2 * m + wc * hc);
        // A class beyond the table's classes would read past the values.
        for (uint32_t k = 0; k < 2 * m; k++) {
            if (p[k] > (k < m ? wc : hc)) {
                return false;
            }
        }
        f->classes =
            lv_font_fmt_txt_kern_classes_t{reinterpret_cast<int8_t*>(p + 2 * m), p, p + m,
                                           static_cast<uint8_t>(wc), static_cast<uint8_t>(hc)};
        f->dsc.kern_dsc = &f->classes;
        f->dsc.kern_classes = 1;
    } else {
        return false;
    }
    f->dsc.kern_scale = static_cast<uint16_t>(h.kern_scale);
    return r.ok;
}

// Every glyph id a character map can give must name a glyph of the file.
bool cmaps_fit(const BinFont* f, uint32_t glyph_count) {
    for (uint16_t i = 0; i < f->dsc.cmap_num; i++) {
        const lv_font_fmt_txt_cmap_t& m = f->cmaps[i];
        uint32_t highest = 0;
        switch (m.type) {
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
            // Without an id list the last id follows from the length: a start of 5 and a range of
            // 10 reach id 14, so the file needs 15 glyphs.
            highest = m.range_length > 0 ? m.range_length - 1u : 0;
            break;
        case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY:
            highest = m.list_length > 0 ? m.list_length - 1u : 0;
            break;
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL:
            for (uint32_t k = 0; k < m.range_length; k++) {
                uint32_t v = static_cast<const uint8_t*>(m.glyph_id_ofs_list)[k];
                highest = v > highest ? v : highest;
            }
            break;
        case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL:
            for (uint32_t k = 0; k < m.list_length; k++) {
                uint32_t v = static_cast<const uint16_t*>(m.glyph_id_ofs_list)[k];
                highest = v > highest ? v : highest;
            }
            break;
        }
        if (m.glyph_id_start + highest >= glyph_count) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

// Everything the font needs is copied out of buffer, so the caller may free it after the call.
// Each table is looked for right behind the previous one, which makes their order fixed.
lv_font_t* lv_binfont_create_from_buffer(const void* buffer, uint32_t size) {
    if (buffer == nullptr) {
        return nullptr;
    }
    Reader r{static_cast<const uint8_t*>(buffer), size};
    Table head;
    Table cmap;
    Table loca;
    Table glyf;
    Table kern;
    Head h{};
    if (!find_table(r, 0, "head", &head) || !read_head(r, head, &h) ||
        !find_table(r, head.size, "cmap", &cmap) ||
        !find_table(r, head.size + cmap.size, "loca", &loca) ||
        !find_table(r, head.size + cmap.size + loca.size, "glyf", &glyf)) {
        LV_LOG_WARN("not a font file (tables head, cmap, loca, glyf)");
        return nullptr;
    }
    auto* f = static_cast<BinFont*>(lv_malloc_zeroed(sizeof(BinFont)));
    if (f == nullptr) {
        return nullptr;
    }
    uint32_t kern_at = head.size + cmap.size + loca.size + glyf.size;
    bool ok = read_cmaps(r, cmap, f) && read_glyphs(r, loca, glyf, h, f) &&
              cmaps_fit(f, r.u(loca.at + 8, 4));
    // A file without a kern table gives a font without kerning, but a kern table that is found and
    // then fails in read_kern rejects the whole font.
    if (ok && kern_at + 8 <= size && find_table(r, kern_at, "kern", &kern)) {
        ok = read_kern(r, kern, h, r.u(loca.at + 8, 4), f);
    }
    if (!ok) {
        LV_LOG_WARN("broken font file");
        free_font(f);
        return nullptr;
    }
    // read_glyphs has already undone the compression, so the text-font code gets plain bitmaps
    // whatever the file used.
    f->dsc.bitmap_format = LV_FONT_FMT_TXT_PLAIN;
    f->font.get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt;
    f->font.get_glyph_bitmap = lv_font_get_bitmap_fmt_txt;
    // descent is signed and normally negative: ascent 12 and descent -3 give a line height of 15
    // and a base line of 3.
    f->font.line_height = static_cast<int32_t>(h.ascent) - h.descent;
    f->font.base_line = -h.descent;
    f->font.underline_position = static_cast<int8_t>(h.underline_position);
    f->font.underline_thickness = static_cast<int8_t>(h.underline_thickness);
    f->font.dsc = &f->dsc;
    return &f->font; // first member: the font is the BinFont
}

lv_font_t* lv_binfont_create(const char* path) {
    lv_fs_file_t file;
    if (path == nullptr || lv_fs_open(&file, path, LV_FS_MODE_RD) != LV_FS_RES_OK) {
        return nullptr;
    }
    uint32_t size = 0;
    uint8_t* data = nullptr;
    // The size comes from seeking to the end, then the position goes back to the start for
    // reading. Empty files and those over 16 MiB are refused.
    bool ok = lv_fs_seek(&file, 0, LV_FS_SEEK_END) == LV_FS_RES_OK &&
              lv_fs_tell(&file, &size) == LV_FS_RES_OK &&
              lv_fs_seek(&file, 0, LV_FS_SEEK_SET) == LV_FS_RES_OK && size > 0 &&
              size <= 16u * 1024 * 1024;
    if (ok) {
        data = static_cast<uint8_t*>(lv_malloc(size));
        uint32_t got = 0;
        ok = data != nullptr && lv_fs_read(&file, data, size, &got) == LV_FS_RES_OK && got == size;
    }
    lv_fs_close(&file);
    lv_font_t* font = ok ? lv_binfont_create_from_buffer(data, size) : nullptr;
    lv_free(data);
    return font;
}

// Meant for fonts made by this loader, as the pointer is taken for a whole BinFont. Null is
// accepted.
void lv_binfont_destroy(lv_font_t* font) {
    free_font(reinterpret_cast<BinFont*>(font));
}

} // extern "C"
