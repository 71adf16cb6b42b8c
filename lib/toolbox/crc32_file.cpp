// crc32_calc_file lives apart from the buffer CRC: it is the part that needs the storage API.
#include "core/check.h"
#include "core/heap.h"
#include "toolbox/crc32_calc.h"

namespace {

constexpr size_t kFileBlock = 512;

} // namespace

extern "C" {

uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
    mavo_check(file != nullptr);
    mavo_check(storage_file_is_open(file));
    mavo_check(storage_file_seek(file, 0, true));
    uint64_t size = storage_file_size(file);
    auto* block = static_cast<uint8_t*>(pvPortMalloc(kFileBlock));
    uint32_t crc = 0;
    uint64_t total = 0;
    while (total < size) {
        size_t n = storage_file_read(file, block, kFileBlock);
        if (n == 0) {
            break;
        }
        crc = crc32_calc_buffer(crc, block, n);
        total += n;
        if (progress_cb != nullptr && total % kFileBlock == 0) {
            progress_cb(uint8_t(total * 100 / size), context);
        }
    }
    vPortFree(block);
    return crc;
}

} // extern "C"
