#include "sim/models/state_file.h"

#include <array>
#include <cstring>

namespace sim::state_file {

namespace {

constexpr char kMagic[4] = {'M', 'V', 'S', 'T'};

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

uint32_t crc32(std::span<const uint8_t> data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> wrap(const char (&kind)[5], uint32_t version,
                          std::span<const uint8_t> payload) {
    Writer out;
    out.bytes({reinterpret_cast<const uint8_t*>(kMagic), 4});
    out.bytes({reinterpret_cast<const uint8_t*>(kind), 4});
    out.u32(version);
    out.u32(uint32_t(payload.size()));
    out.u32(crc32(payload));
    out.bytes(payload);
    return out.data();
}

std::vector<uint8_t> unwrap(const char (&kind)[5], uint32_t version, size_t payload_size,
                            std::span<const uint8_t> file, const std::string& what) {
    const std::string damaged = what + " is damaged: ";
    if (file.size() != HeaderSize + payload_size) {
        throw Refused(damaged + std::to_string(file.size()) + " bytes where " +
                      std::to_string(HeaderSize + payload_size) + " belong");
    }
    if (memcmp(file.data(), kMagic, 4) != 0 || memcmp(file.data() + 4, kind, 4) != 0) {
        throw Refused(damaged + "it does not start with the header of a " + std::string(kind, 4) +
                      " state file");
    }
    if (load32(file.data() + 8) != version) {
        throw Refused(what + " has layout version " + std::to_string(load32(file.data() + 8)) +
                      "; this board reads version " + std::to_string(version));
    }
    const auto payload = file.subspan(HeaderSize);
    if (load32(file.data() + 12) != payload_size || load32(file.data() + 16) != crc32(payload)) {
        throw Refused(damaged + "its contents do not match their checksum");
    }
    return {payload.begin(), payload.end()};
}

void Writer::u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        u8(uint8_t(value >> (8 * i)));
    }
}

void Writer::u64(uint64_t value) {
    u32(uint32_t(value));
    u32(uint32_t(value >> 32));
}

uint8_t Reader::u8() {
    if (at_ >= data_.size()) {
        throw Refused("state payload ends early");
    }
    return data_[at_++];
}

uint32_t Reader::u32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= uint32_t(u8()) << (8 * i);
    }
    return value;
}

uint64_t Reader::u64() {
    const uint64_t low = u32();
    return low | uint64_t(u32()) << 32;
}

void Reader::bytes(std::span<uint8_t> into) {
    for (uint8_t& byte : into) {
        byte = u8();
    }
}

} // namespace sim::state_file
