// The board folder files of the chip models: a small header (what the file holds, its
// layout version, the payload's size and CRC-32) before the payload, so that a damaged or
// foreign file is refused with a message instead of being half-loaded.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::state_file {

inline constexpr size_t HeaderSize = 20;

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint32_t crc32(std::span<const uint8_t> data);

// `kind` is four letters naming the contents ("OTPD").
std::vector<uint8_t> wrap(const char (&kind)[5], uint32_t version,
                          std::span<const uint8_t> payload);
// The payload of a wrapped file; throws Refused naming `what` when the header or the CRC
// does not match.
std::vector<uint8_t> unwrap(const char (&kind)[5], uint32_t version, size_t payload_size,
                            std::span<const uint8_t> file, const std::string& what);

// Little-endian packing for payloads.
class Writer {
  public:
    void u8(uint8_t value) { bytes_.push_back(value); }
    void u32(uint32_t value);
    void u64(uint64_t value);
    void bytes(std::span<const uint8_t> data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    const std::vector<uint8_t>& data() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    void bytes(std::span<uint8_t> into);

  private:
    std::span<const uint8_t> data_;
    size_t at_ = 0;
};

} // namespace sim::state_file
