// What the update library's host tests play instead of the board: the internal flash's
// geometry (8 KiB pages from 0x08000000, a size the test chooses), the "storage" record and
// the hardware target.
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

// The records and version data the update files reach.
struct Board {
    Storage* storage = nullptr; // the "storage" record
    int open_records = 0;
    uint8_t hw_target = 7;
    bool target_match = true; // the image is built for the device's target
};
extern Board board;

// An open file in `storage` holding `bytes`, closed and freed with the guard.
struct OpenFile {
    File* file;
    OpenFile(Storage& storage, const std::string& path, const std::vector<uint8_t>& bytes);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

} // namespace updatetest
