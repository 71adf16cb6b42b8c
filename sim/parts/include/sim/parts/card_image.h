// A card image file: the blocks of an SD or MMC card, read and written in place, so that
// what was written survives the boot however it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace sim::parts {

class CardImage {
  public:
    static constexpr uint32_t kBlockSize = 512;

    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Opens `path` for reading and writing. Throws Refused (with a message for a person) for
    // a file that is missing, unreadable or not a whole number of blocks.
    explicit CardImage(const std::filesystem::path& path);
    ~CardImage();
    CardImage(const CardImage&) = delete;
    CardImage& operator=(const CardImage&) = delete;

    uint64_t blocks() const { return blocks_; }
    const std::filesystem::path& path() const { return path_; }

    // One block; throws std::runtime_error when the host refuses the access.
    void read(uint64_t block, std::span<uint8_t, kBlockSize> out) const;
    void write(uint64_t block, std::span<const uint8_t, kBlockSize> data);

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    uint64_t blocks_ = 0;
};

} // namespace sim::parts
