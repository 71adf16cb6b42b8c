// libFuzzer target over image bytes: mount, read everything (nothing may be written), then make a
// few changes (which must not crash either).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fat_fuzz_seeds.h"
#include "fat_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fattest;
    if (size < 4) {
        return 0;
    }
    uint32_t sectors = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                       uint32_t(data[3]) << 24;
    size_t body = size - 4;
    if (sectors > kFuzzMaxSectors) {
        sectors = kFuzzMaxSectors;
    }
    if (sectors < (body + 511) / 512) {
        sectors = uint32_t((body + 511) / 512);
    }
    if (sectors == 0 || sectors > kFuzzMaxSectors) {
        return 0;
    }
    static std::vector<uint8_t> image;
    image.assign(size_t(sectors) * 512, 0);
    std::copy(data + 4, data + size, image.begin());
    PARTITION keep = VolToPart[0];
    VolToPart[0] = {0, 0};
    fathost::attach_memory(0, &image);
    FATFS fs{};
    if (f_mount(&fs, "0:", 1) == FR_OK) {
        WalkBudget b;
        b.items = 600;
        b.depth = 6;
        walk_volume(b);
        if (fathost::drive(0).writes != 0) {
            std::abort(); // reading changed the image
        }
        FIL f;
        if (f_open(&f, "0:/fuzz new.txt", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
            static const uint8_t text[3000] = {1};
            UINT bw;
            f_write(&f, text, sizeof text, &bw);
            f_lseek(&f, 100);
            f_truncate(&f);
            f_close(&f);
        }
        f_mkdir("0:/dir/fuzz dir");
        f_rename("0:/a.txt", "0:/dir/b.txt");
        f_unlink("0:/dir/sub/ünï.dat");
        f_setlabel("0:FZ");
    }
    f_mount(nullptr, "0:", 0);
    fathost::detach(0);
    VolToPart[0] = keep;
    return 0;
}
