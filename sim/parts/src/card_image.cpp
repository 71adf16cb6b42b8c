/*
 * Presents a regular file as an array of 512-byte blocks. The constructor opens and checks the
 * file, reads and writes then move one whole block at a time by number, and the descriptor stays
 * open until destruction.
 */
#include "sim/parts/card_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::parts {

CardImage::CardImage(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        throw Refused("card image " + path.string() + ": " + strerror(errno));
    }
    struct stat st {};
    // The failure paths from here on close the descriptor themselves, because the destructor does
    // not run when a constructor throws.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw Refused("card image " + path.string() + " is not a regular file");
    }
    if (st.st_size == 0 || st.st_size % kBlockSize != 0) {
        ::close(fd_);
        throw Refused("card image " + path.string() + " holds " + std::to_string(st.st_size) +
                      " bytes, not a whole number of 512-byte blocks");
    }
    blocks_ = uint64_t(st.st_size) / kBlockSize;
}

CardImage::~CardImage() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void CardImage::read(uint64_t block, std::span<uint8_t, kBlockSize> out) const {
    // Block 3 starts at byte 1536. A short read, as past the end of the file, counts as a failure
    // too.
    if (pread(fd_, out.data(), kBlockSize, off_t(block * kBlockSize)) != ssize_t(kBlockSize)) {
        throw std::runtime_error("card image " + path_.string() + ": cannot read block " +
                                 std::to_string(block));
    }
}

void CardImage::write(uint64_t block, std::span<const uint8_t, kBlockSize> data) {
    if (pwrite(fd_, data.data(), kBlockSize, off_t(block * kBlockSize)) != ssize_t(kBlockSize)) {
        throw std::runtime_error("card image " + path_.string() + ": cannot write block " +
                                 std::to_string(block));
    }
}

} // namespace sim::parts
