// morvik-font-source: turns a 1-bit font that lv_font_conv --format bin wrote into a compiled
// font in the graphics library's text-font format (a C++ source), with the line height and
// base line given, glyphs grouped into the character maps of the device's fonts. Letters the
// source font lacks may be drawn as another letter (--same-as).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lvgl.h"

namespace {

// One character map of the font to be written. The order of letters sets the glyph ids, so it is
// also the order of rows in the glyph table. The list must not be empty and its last entry must be
// the largest, because main takes the map's length from letters.back().
struct Map {
    uint32_t start;
    std::vector<uint32_t> letters; // ascending
    bool sparse;
};

// The device's character coverage: two consecutive ranges, a sparse list, Cyrillic, a sparse
// list.
std::vector<Map> device_maps() {
    std::vector<Map> maps;
    // Fills in each code point from a to b, both included. The result is marked as not sparse, so
    // the written font finds a glyph by plain arithmetic: first glyph id plus distance from start.
    // That works just because there are no gaps.
    auto range = [](uint32_t a, uint32_t b) {
        Map m{a, {}, false};
        for (uint32_t c = a; c <= b; c++) {
            m.letters.push_back(c);
        }
        return m;
    };
    maps.push_back(range(0x20, 0x5F));
    // Starts at 0x61, not 0x60, so the grave accent has no glyph. This gap is why ASCII takes two
    // maps here.
    maps.push_back(range(0x61, 0x7E));
    maps.push_back(Map{0xA0,
                       {0xA0, 0xA1, 0xA3, 0xA5, 0xA6, 0xA7, 0xA9, 0xAB, 0xAE, 0xB0, 0xB1,
                        0xB2, 0xB3, 0xB6, 0xB7, 0xB9, 0xBB, 0xBF, 0xD7, 0xF7, 0x401},
                       true});
    maps.push_back(range(0x410, 0x44F));
    // Offsets of a sparse map are written as uint16_t, so the last letter must lie less than
    // 0x10000 above start. Here 0xFF0F - 0x451 = 0xFABE, which fits.
    Map last{0x451,
             {0x451, 0x200A, 0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2020,
              0x2021, 0x2022, 0x2026, 0x2039, 0x203A, 0x205F, 0x2070},
             true};
    // Whatever is appended from here on must keep the list ascending, because the graphics library
    // looks letters up in a sparse list with a binary search.
    for (uint32_t c = 0x2074; c <= 0x2079; c++) {
        last.letters.push_back(c);
    }
    for (uint32_t c = 0x2080; c <= 0x2089; c++) {
        last.letters.push_back(c);
    }
    for (uint32_t c : {0x20ACu, 0x20BDu, 0x2122u}) {
        last.letters.push_back(c);
    }
    for (uint32_t c = 0x2190; c <= 0x2199; c++) {
        last.letters.push_back(c);
    }
    for (uint32_t c : {0x2211u, 0x2212u, 0x221Au, 0x221Eu, 0x2248u, 0x2260u, 0x2264u, 0x2265u,
                       0x25B6u, 0x25C0u, 0xFF0Fu}) {
        last.letters.push_back(c);
    }
    maps.push_back(last);
    return maps;
}

// Ends the process with status 2. Callers rely on it not returning: main goes on without a further
// check after a null font or a missing value.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "morvik-font-source: %s\n"
                 "usage: morvik-font-source --name NAME --line-height N --base-line N\n"
                 "       [--same-as LETTER=LETTER ...] [--note TEXT] font.bin > font.cpp\n"
                 "  (letters in hexadecimal; font.bin from lv_font_conv --format bin --bpp 1)\n",
                 why);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    std::string name;
    std::string note;
    std::string input;
    int line_height = 0;
    // -1 stands for "not given", since a base line of 0 is a valid choice. For the line height 0
    // can play that part.
    int base_line = -1;
    std::map<uint32_t, uint32_t> same_as;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the argument after the option and moves the loop's i past it, so that it isn't
        // read again as an option or a file name.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(("missing value of " + arg).c_str());
            }
            return argv[++i];
        };
        if (arg == "--name") {
            name = value();
        } else if (arg == "--line-height") {
            line_height = std::atoi(value().c_str());
        } else if (arg == "--base-line") {
            base_line = std::atoi(value().c_str());
        } else if (arg == "--note") {
            note = value();
        } else if (arg == "--same-as") {
            std::string v = value();
            size_t eq = v.find('=');
            if (eq == std::string::npos) {
                usage("--same-as wants LETTER=LETTER");
            }
            // The key is the letter wanted, the value the letter whose shape is used: 2212=2013
            // draws U+2212 with the glyph of U+2013. If a letter is given twice, the later pair
            // wins.
            same_as[std::stoul(v.substr(0, eq), nullptr, 16)] =
                std::stoul(v.substr(eq + 1), nullptr, 16);
        } else if (!arg.empty() && arg[0] == '-') {
            usage(("unknown option " + arg).c_str());
        } else {
            input = arg;
        }
    }
    if (name.empty() || input.empty() || line_height <= 0 || base_line < 0) {
        usage("a name, a line height, a base line and a font file are needed");
    }
    std::ifstream in(input, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    lv_font_t* font = lv_binfont_create_from_buffer(bytes.data(), uint32_t(bytes.size()));
    if (font == nullptr) {
        usage(("not a font that lv_font_conv wrote: " + input).c_str());
    }

    std::vector<uint8_t> bitmap_bytes;
    // The library takes glyph id 0 to mean "not found", so row 0 is a dummy and real glyphs count
    // from 1.
    std::string glyph_rows = "    {0, 0, 0, 0, 0, 0}, // no glyph\n";
    std::string maps_src;
    std::string lists_src;
    int glyph_id = 1;
    int map_index = 0;
    int missing = 0;
    for (const Map& m : device_maps()) {
        int first_id = glyph_id;
        std::string offsets;
        for (uint32_t letter : m.letters) {
            // From here source serves to fetch the shape, while the written row and offset go by
            // letter. The output therefore lists the replaced letter under its own code.
            uint32_t source = same_as.count(letter) != 0 ? same_as[letter] : letter;
            lv_font_glyph_dsc_t g{};
            // The library may answer for an absent letter with a placeholder box and still report
            // success, so both results count as missing.
            if (!lv_font_get_glyph_dsc(font, &g, source, 0) || g.is_placeholder) {
                std::fprintf(stderr, "morvik-font-source: U+%04X is not in %s\n", source,
                             input.c_str());
                // The loop carries on so that a single run names each missing letter. The ids are
                // then no longer right for the range maps, but nothing is printed in that case.
                missing++;
                continue;
            }
            // One coverage byte per pixel, without padding between rows. A space has an empty box,
            // so there is no bitmap to ask for and its row just carries the advance width.
            std::vector<uint8_t> cover(size_t(g.box_w) * g.box_h);
            if (!cover.empty() && !g.resolved_font->get_glyph_bitmap(&g, cover.data())) {
                usage("a glyph's bitmap cannot be read");
            }
            // The glyph's bitmap starts at this byte, so the bits of two glyphs never share one.
            size_t index = bitmap_bytes.size();
            uint8_t acc = 0;
            int bits = 0;
            for (uint8_t c : cover) {
                // Coverage of 128 or more becomes a set bit, and the first pixel ends up in the
                // highest bit. Rows run on without a break: a 3x3 glyph is 9 bits, not three
                // separate bytes.
                acc = uint8_t(acc << 1 | (c >= 128 ? 1 : 0));
                if (++bits == 8) {
                    bitmap_bytes.push_back(acc);
                    acc = 0;
                    bits = 0;
                }
            }
            if (bits > 0) {
                // Moves the leftover bits to the top of the last byte. For the 3x3 glyph one bit
                // remains, so a set pixel is stored as 1 << 7 = 0x80.
                bitmap_bytes.push_back(uint8_t(acc << (8 - bits)));
            }
            char row[160];
            // The text-font format holds advance widths in sixteenths of a pixel, so 6 pixels are
            // written as 96.
            std::snprintf(row, sizeof row, "    {%zu, %d, %d, %d, %d, %d}, // U+%04X\n", index,
                          g.adv_w * 16, g.box_w, g.box_h, g.ofs_x, g.ofs_y, letter);
            glyph_rows += row;
            if (m.sparse) {
                // A sparse list stores distances from the map's start, not code points: U+00A3 in
                // the map at 0xA0 becomes 3.
                offsets += std::to_string(letter - m.start) + ", ";
            }
            glyph_id++;
        }
        char entry[256];
        // The span of code points from first to last, not the number of letters. For 0x20 to 0x5F
        // both are 64, but the sparse map from 0xA0 to 0x401 spans 866 with 21 letters.
        uint32_t length = m.letters.back() - m.start + 1;
        if (m.sparse) {
            // The list takes the map's index as its name, and the entry below refers to it by the
            // same number. With the present maps this yields kList2 and kList4.
            lists_src +=
                "const uint16_t kList" + std::to_string(map_index) + "[] = {" + offsets + "};\n";
            std::snprintf(entry, sizeof entry,
                          "    {0x%X, %u, %d, kList%d, nullptr, %zu, "
                          "LV_FONT_FMT_TXT_CMAP_SPARSE_TINY},\n",
                          m.start, length, first_id, map_index, m.letters.size());
        } else {
            std::snprintf(entry, sizeof entry,
                          "    {0x%X, %u, %d, nullptr, nullptr, 0, "
                          "LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},\n",
                          m.start, length, first_id);
        }
        maps_src += entry;
        map_index++;
    }
    lv_binfont_destroy(font);
    // Checked before the first printf, so a font with gaps leaves standard output empty.
    if (missing > 0) {
        return 1;
    }

    // glyph_id is the next free id, one more than the number of real glyphs.
    std::printf("// %s: a 1-bit pixel font, line height %d, base line %d, %d glyphs.\n",
                name.c_str(), line_height, base_line, glyph_id - 1);
    if (!note.empty()) {
        std::printf("// %s\n", note.c_str());
    }
    std::printf("// Written by morvik-font-source (tools/font_source); not to be edited by hand.\n"
                "// clang-format off\n"
                "#include \"lib/lvgl_addons/lv_fonts.h\"\n\nnamespace {\n\n"
                "const uint8_t kBitmaps[] = {");
    for (size_t i = 0; i < bitmap_bytes.size(); i++) {
        std::printf("%s0x%02X,", i % 12 == 0 ? "\n    " : " ", bitmap_bytes[i]);
    }
    // By now map_index has counted up to the number of maps, which the descriptor needs beside the
    // array. The nullptr before 16 means that the font has no kerning.
    std::printf("\n};\n\nconst lv_font_fmt_txt_glyph_dsc_t kGlyphs[] = {\n%s};\n\n%s\n"
                "const lv_font_fmt_txt_cmap_t kCmaps[] = {\n%s};\n\n"
                "const lv_font_fmt_txt_dsc_t kDsc = {\n"
                "    kBitmaps, kGlyphs, kCmaps, nullptr, 16, %d, 1, 0, LV_FONT_FMT_TXT_PLAIN};\n\n"
                "} // namespace\n\n"
                "extern \"C\" const lv_font_t %s = {\n"
                "    lv_font_get_glyph_dsc_fmt_txt, lv_font_get_bitmap_fmt_txt, %d, %d, -1, 1, "
                "&kDsc, nullptr, nullptr};\n",
                glyph_rows.c_str(), lists_src.c_str(), maps_src.c_str(), map_index, name.c_str(),
                line_height, base_line);
    return 0;
}
