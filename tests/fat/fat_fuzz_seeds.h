// Inputs of the image fuzz target: 4 bytes (little endian) with the drive size in sectors, then
// the first bytes of the drive (the rest reads as zeros). Seeds are small volumes of each type,
// formatted and filled by the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat_host_disk.h"
#include "ff.h"

namespace fattest {

constexpr uint32_t kFuzzMaxSectors = 80000; // 40 MiB: room for a small FAT32 volume

struct FuzzSeed {
    std::string name;
    std::vector<uint8_t> input;
};

inline std::vector<uint8_t> fuzz_input(const std::vector<uint8_t>& image) {
    size_t used = image.size();
    while (used > 0 && image[used - 1] == 0) {
        --used;
    }
    used = (used + 511) / 512 * 512;
    std::vector<uint8_t> in(4 + used);
    uint32_t sectors = uint32_t(image.size() / 512);
    for (int i = 0; i < 4; ++i) {
        in[size_t(i)] = uint8_t(sectors >> (8 * i));
    }
    std::copy(image.begin(), image.begin() + long(used), in.begin() + 4);
    return in;
}

inline std::vector<FuzzSeed> fuzz_seeds() {
    struct Kind {
        const char* name;
        BYTE fmt;
        uint32_t bytes;
        DWORD au;
    };
    const Kind kinds[] = {{"fat12", FM_FAT | FM_SFD, 256u << 10, 1024},
                          {"fat16", FM_FAT | FM_SFD, 2300u << 10, 512},
                          {"fat32", FM_FAT32 | FM_SFD, 34u << 20, 512},
                          {"exfat", FM_EXFAT | FM_SFD, 1u << 20, 4096},
                          {"mbr-exfat", FM_EXFAT, 3u << 20, 4096}};
    std::vector<FuzzSeed> seeds;
    PARTITION keep = VolToPart[0];
    for (const Kind& k : kinds) {
        std::vector<uint8_t> img(k.bytes, 0);
        fathost::attach_memory(0, &img);
        VolToPart[0] = {0, 0};
        MKFS_PARM opt{k.fmt, 1, 0, 64, k.au};
        BYTE work[512];
        FATFS fs{};
        if (f_mkfs("0:", &opt, work, sizeof work) == FR_OK && f_mount(&fs, "0:", 1) == FR_OK) {
            f_mkdir("0:/dir");
            f_mkdir("0:/dir/sub");
            FIL f;
            const char* names[] = {"0:/a.txt", "0:/dir/A longer name.bin", "0:/dir/sub/ünï.dat"};
            for (int i = 0; i < 3; ++i) {
                if (f_open(&f, names[i], FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
                    std::vector<uint8_t> d(size_t(100 + i * 3000), uint8_t('a' + i));
                    UINT bw;
                    f_write(&f, d.data(), UINT(d.size()), &bw);
                    f_close(&f);
                }
            }
            f_setlabel("0:SEED");
            f_mount(nullptr, "0:", 0);
            seeds.push_back({k.name, fuzz_input(img)});
        }
        fathost::detach(0);
    }
    VolToPart[0] = keep;
    return seeds;
}

} // namespace fattest
