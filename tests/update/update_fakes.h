// What the update library's host tests play instead of the board's internal flash: its
// geometry (8 KiB pages from 0x08000000), with a size the test chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "toolbox_fakes.h"

namespace updatetest {

constexpr size_t kFlashBase = 0x08000000;
constexpr size_t kPage = 8192;

struct Flash {
    size_t size = 2 * 1024 * 1024;
};
extern Flash flash;

// An open file in `storage` holding `bytes`, closed and freed with the guard.
struct OpenFile {
    File* file;
    OpenFile(Storage& storage, const std::string& path, const std::vector<uint8_t>& bytes);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

} // namespace updatetest
