#include "toolbox/rle.h"

#include <string.h>

#include "core/check.h"

extern "C" {

bool rle_decompress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len,
                    size_t blk_size, size_t* result_len) {
    mavo_check(src != nullptr && dest != nullptr && result_len != nullptr);
    mavo_check(blk_size > 0);
    size_t in = 0;
    size_t out = 0;
    while (in < src_len) {
        uint8_t control = src[in++];
        size_t blocks = control & 0x7F;
        size_t run = blocks * blk_size;
        if (run > dest_len - out) {
            return false;
        }
        if (control & 0x80) {
            if (run > src_len - in) {
                return false;
            }
            memcpy(dest + out, src + in, run);
            in += run;
        } else {
            if (blk_size > src_len - in) {
                return false;
            }
            for (size_t i = 0; i < blocks; ++i) {
                memcpy(dest + out + i * blk_size, src + in, blk_size);
            }
            in += blk_size;
        }
        out += run;
    }
    *result_len = out;
    return true;
}

} // extern "C"
