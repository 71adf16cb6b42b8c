#include "update_fakes.h"

#include <cstring>

#include "core/check.h"
#include "core/record.h"
#include "hal/flash.h"
#include "hal/version.h"

namespace updatetest {

Flash flash;
Board board;

OpenFile::OpenFile(Storage& storage, const std::string& path, const std::vector<uint8_t>& bytes) {
    storage.files[path] = bytes;
    file = storage_file_alloc(&storage);
    storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING);
}

OpenFile::~OpenFile() {
    storage_file_close(file);
    storage_file_free(file);
}

} // namespace updatetest

using updatetest::board;
using updatetest::flash;
using updatetest::kFlashBase;
using updatetest::kPage;

extern "C" {

size_t mavo_hal_flash_get_base(void) {
    return kFlashBase;
}
size_t mavo_hal_flash_get_page_size(void) {
    return kPage;
}
size_t mavo_hal_flash_get_free_end_address(void) {
    return kFlashBase + flash.size;
}
// Pages count from the flash base, and an address outside the flash gives -1. The end is
// exclusive: with the default 2 MiB, 0x08004100 is page 2, the last page is 255, and 0x08200000
// gives -1.
int16_t mavo_hal_flash_get_page_number(size_t address) {
    if (address < kFlashBase || address >= kFlashBase + flash.size) {
        return -1;
    }
    return int16_t((address - kFlashBase) / kPage);
}

void* mavo_record_open(const char* name) {
    mavo_check(strcmp(name, "storage") == 0 && board.storage != nullptr);
    ++board.open_records;
    return board.storage;
}
void mavo_record_close(const char* name) {
    mavo_check(strcmp(name, "storage") == 0 && board.open_records > 0);
    --board.open_records;
}

uint8_t mavo_hal_version_get_hw_target(void) {
    return board.hw_target;
}
bool mavo_hal_version_check_target_match(void) {
    return board.target_match;
}

} // extern "C"
