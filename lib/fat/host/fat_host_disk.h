// Disk interface for host programs: each physical drive is a byte buffer in memory or an image
// file. Also supplies VolToPart[] (default: volume 0 = drive 0 partition 1, volume 1 = drive 0
// partition 2) and get_fattime() (the wall clock, or a fixed stamp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diskio.h"
#include "ff.h"

namespace fathost {

struct Drive {
    bool present = false;
    std::vector<uint8_t>* mem = nullptr; // memory drive
    int fd = -1;                         // file drive
    uint64_t sectors = 0;
    uint16_t sector_size = 512;
    uint32_t block_size = 1; // GET_BLOCK_SIZE answer, in sectors
    bool read_only = false;
    // Counters and fault injection, for tests.
    uint64_t reads = 0;
    uint64_t writes = 0;
    int64_t fail_writes_after = -1; // writes that succeed before every further write fails
};

constexpr int kDrives = 4;

Drive& drive(BYTE pdrv);
// Binds a memory buffer (its size, rounded down to whole sectors, is the drive size).
void attach_memory(BYTE pdrv, std::vector<uint8_t>* image, uint16_t sector_size = 512);
// Binds an image file. False with a message when it cannot be opened.
bool attach_file(BYTE pdrv, const std::string& path, bool read_only, std::string* error);
void detach(BYTE pdrv);
// 0: time-stamps from the wall clock (local time); otherwise this FAT time-stamp.
void set_fixed_time(DWORD stamp);

} // namespace fathost
