/*
 * Turns raw frame buffers into PNG files and PNG files back into pixels, with zlib doing the
 * compression and the checksums. For writing, the frame is first copied into a packed Picture in R
 * G B order, which is then encoded in memory and saved in one go. For reading, the chunks are
 * walked to collect the header and the compressed data, which is unpacked as a whole before the
 * row filters are undone from top to bottom. The writer leaves its rows unfiltered, while the
 * reader handles the five standard filters.
 */
#include "png.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <zlib.h>

namespace frame_dump {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Appends v with the highest byte first, as PNG stores its numbers: 160 becomes 00 00 00 A0.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

// The reverse of put32. The caller must make sure that four bytes can be read at p.
uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    // Marks the spot after the length field, because the checksum covers the type and the data but
    // not the length. A 13-byte header chunk thus takes 25 bytes in the file.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put32(out, static_cast<uint32_t>(crc));
}

// Guesses a byte from its left (a), upper (b) and upper-left (c) neighbours by picking the one
// nearest to a + b - c. With 10, 20 and 15 the estimate is 15, so c is returned. On a tie a goes
// before b and b before c; another order would decode wrong pixels.
int paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a);
    int pb = std::abs(p - b);
    int pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

} // namespace

Picture from_frame(const uint8_t* frame, uint32_t width, uint32_t height, uint32_t stride,
                   Format format) {
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = format == Format::L8 ? 1 : 3;
    p.pixels.resize(size_t{width} * height * p.channels);
    for (uint32_t y = 0; y < height; y++) {
        // The stride may be larger than the visible row. Bytes beyond the width are left behind,
        // so the picture is packed.
        const uint8_t* row = frame + size_t{y} * stride;
        uint8_t* out = &p.pixels[size_t{y} * width * p.channels];
        for (uint32_t x = 0; x < width; x++) {
            if (format == Format::L8) {
                out[x] = row[x];
            } else {
                // RGB888 frames hold blue first, and PNG wants red first, so the outer two bytes
                // change places.
                out[x * 3 + 0] = row[x * 3 + 2];
                out[x * 3 + 1] = row[x * 3 + 1];
                out[x * 3 + 2] = row[x * 3 + 0];
            }
        }
    }
    return p;
}

std::vector<uint8_t> encode_png(const Picture& p) {
    std::vector<uint8_t> out(kSignature, kSignature + 8);
    std::vector<uint8_t> ihdr;
    put32(ihdr, p.width);
    put32(ihdr, p.height);
    ihdr.push_back(8);                       // bit depth
    ihdr.push_back(p.channels == 1 ? 0 : 2); // grey or RGB
    // The last three header bytes are compression method, filter method and interlacing. Zero is
    // the standard method for the first two and means "not interlaced" for the third.
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    chunk(out, "IHDR", ihdr);
    size_t row = size_t{p.width} * p.channels;
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < p.height; y++) {
        // Each row is preceded by its filter number, so a 160x80 grey picture gives 161 * 80 =
        // 12880 bytes to compress.
        raw.push_back(0); // no filter
        raw.insert(raw.end(), p.pixels.begin() + static_cast<long>(y * row),
                   p.pixels.begin() + static_cast<long>((y + 1) * row));
    }
    // compressBound gives the worst-case size. compress2 then sets size to the bytes really used,
    // and the resize cuts off the rest.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> z(size);
    compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    z.resize(size);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

bool write_png(const std::string& path, const uint8_t* frame, uint32_t width, uint32_t height,
               uint32_t stride, Format format, std::string* error) {
    std::vector<uint8_t> bytes = encode_png(from_frame(frame, width, height, stride, format));
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    // A stream that failed to open also fails the write, so this one test covers both cases.
    if (!f) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Leaves p untouched until the picture data has been unpacked. An unknown row filter found later
// makes it return false with p partly filled, so callers should not use p after a failure.
bool decode_png(const std::vector<uint8_t>& b, Picture* p, std::string* error) {
    if (b.size() < 8 || memcmp(b.data(), kSignature, 8) != 0) {
        *error = "not a PNG file";
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    int color = -1;
    std::vector<uint8_t> z;
    // A chunk has 12 bytes around its data: length, type and checksum. The loop condition
    // guarantees that many, which keeps the subtraction in the length check below from wrapping.
    for (size_t at = 8; at + 12 <= b.size();) {
        uint32_t len = get32(&b[at]);
        if (len > b.size() - at - 12) {
            *error = "truncated chunk";
            return false;
        }
        const uint8_t* type = &b[at + 4];
        const uint8_t* data = &b[at + 8];
        if (memcmp(type, "IHDR", 4) == 0 && len >= 13) {
            width = get32(data);
            height = get32(data + 4);
            // The size limits also bound the buffers allocated further down.
            if (data[8] != 8 || data[12] != 0 || width == 0 || height == 0 || width > 16384 ||
                height > 16384) {
                *error = "only 8-bit, non-interlaced pictures are read";
                return false;
            }
            color = data[9];
        } else if (memcmp(type, "IDAT", 4) == 0) {
            // The data may be split over several IDAT chunks at arbitrary places. Together they
            // form one zlib stream, so they are joined before unpacking.
            z.insert(z.end(), data, data + len);
        } else if (memcmp(type, "IEND", 4) == 0) {
            break;
        }
        at += 12 + len;
    }
    // Channels per pixel in the file. Palette pictures give 0, as does a file without a header
    // chunk, where color is still -1.
    uint32_t in_channels = color == 0 ? 1 : color == 4 ? 2 : color == 2 ? 3 : color == 6 ? 4 : 0;
    if (in_channels == 0) {
        *error = "unsupported colour type";
        return false;
    }
    size_t row = size_t{width} * in_channels;
    std::vector<uint8_t> raw((row + 1) * height);
    uLongf size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &size, z.data(), static_cast<uLong>(z.size())) != Z_OK ||
        size != raw.size()) {
        *error = "broken picture data";
        return false;
    }
    std::vector<uint8_t> cur(row);
    // The row above the first one counts as zeros, as the filters require.
    std::vector<uint8_t> prev(row, 0);
    p->width = width;
    p->height = height;
    p->channels = in_channels <= 2 ? 1 : 3;
    p->pixels.assign(size_t{width} * height * p->channels, 0);
    bool has_alpha = in_channels == 2 || in_channels == 4;
    p->alpha.assign(has_alpha ? size_t{width} * height : 0, 0);
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* line = &raw[y * (row + 1)];
        uint8_t filter = line[0];
        for (size_t i = 0; i < row; i++) {
            // The same channel of the pixel to the left, already decoded. The first pixel of a row
            // has no left neighbour and uses 0.
            int a = i >= in_channels ? cur[i - in_channels] : 0;
            int up = prev[i];
            int c = i >= in_channels ? prev[i - in_channels] : 0;
            int v = line[1 + i];
            switch (filter) {
            case 0:
                break;
            case 1:
                v += a;
                break;
            case 2:
                v += up;
                break;
            case 3:
                v += (a + up) / 2;
                break;
            case 4:
                v += paeth(a, up, c);
                break;
            default:
                *error = "unknown row filter";
                return false;
            }
            // The sum wraps modulo 256: a stored 200 with 100 above gives 300, kept as 44.
            cur[i] = static_cast<uint8_t>(v);
        }
        for (uint32_t x = 0; x < width; x++) {
            for (uint32_t ch = 0; ch < p->channels; ch++) {
                p->pixels[(size_t{y} * width + x) * p->channels + ch] = cur[x * in_channels + ch];
            }
            if (has_alpha) {
                // Alpha is the last channel in both layouts that have it.
                p->alpha[size_t{y} * width + x] = cur[x * in_channels + in_channels - 1];
            }
        }
        // The finished row becomes the one above. The old contents of cur need no clearing, since
        // the next pass reads from it just what it has already written.
        prev.swap(cur);
    }
    return true;
}

bool read_png(const std::string& path, Picture* picture, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    return decode_png(bytes, picture, error);
}

} // namespace frame_dump
