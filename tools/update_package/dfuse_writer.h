// Writes DfuSe files on the host: a prefix, targets made of elements, and the DFU suffix whose
// CRC field is the complement of the CRC-32 of every byte before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

namespace dfuse {

struct Element {
    uint32_t address;
    std::vector<uint8_t> data;
};

struct Target {
    std::string name;
    std::vector<Element> elements;
};

struct Ids {
    uint16_t vendor = 0x0483;
    uint16_t product = 0xDF11;
    uint16_t device = 0xFFFF;
};

inline void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Prefix and targets, without the suffix.
inline std::vector<uint8_t> body(const std::vector<Target>& targets) {
    std::vector<uint8_t> out{'D', 'f', 'u', 'S', 'e', 1};
    put32(out, 0); // image size, set below
    out.push_back(uint8_t(targets.size()));
    for (const Target& target : targets) {
        out.insert(out.end(), {'T', 'a', 'r', 'g', 'e', 't', 0,
                               uint8_t(target.name.empty() ? 0 : 1), 0, 0, 0});
        std::vector<uint8_t> name(255, 0);
        std::copy_n(target.name.begin(), std::min<size_t>(target.name.size(), 254), name.begin());
        out.insert(out.end(), name.begin(), name.end());
        uint32_t size = 0;
        for (const Element& e : target.elements) {
            size += 8 + uint32_t(e.data.size());
        }
        put32(out, size);
        put32(out, uint32_t(target.elements.size()));
        for (const Element& e : target.elements) {
            put32(out, e.address);
            put32(out, uint32_t(e.data.size()));
            out.insert(out.end(), e.data.begin(), e.data.end());
        }
    }
    const uint32_t image_size = uint32_t(out.size());
    for (int i = 0; i < 4; ++i) {
        out[6 + i] = uint8_t(image_size >> (8 * i));
    }
    return out;
}

inline uint32_t crc32_of(const uint8_t* data, size_t size) {
    return uint32_t(::crc32(0, data, uInt(size)));
}

// The suffix for `ids` with the CRC over `file` (everything before the suffix) and the suffix's
// own first 12 bytes.
inline void append_suffix(std::vector<uint8_t>& file, const Ids& ids) {
    put16(file, ids.device);
    put16(file, ids.product);
    put16(file, ids.vendor);
    put16(file, 0x011A);
    file.insert(file.end(), {'U', 'F', 'D', 16});
    put32(file, ~crc32_of(file.data(), file.size()));
}

inline std::vector<uint8_t> file(const std::vector<Target>& targets, const Ids& ids = {}) {
    std::vector<uint8_t> out = body(targets);
    append_suffix(out, ids);
    return out;
}

// Rewrites the CRC field after an edit of the other bytes.
inline void reseal(std::vector<uint8_t>& file) {
    const uint32_t crc = ~crc32_of(file.data(), file.size() - 4);
    for (int i = 0; i < 4; ++i) {
        file[file.size() - 4 + i] = uint8_t(crc >> (8 * i));
    }
}

} // namespace dfuse
