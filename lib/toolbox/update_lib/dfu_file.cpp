/*
 * Checks DfuSe firmware files and hands their contents to a callback, one flash page at a time.
 * Header validation yields the number of targets, which the caller passes on to the processing
 * step; the CRC check is a separate pass over the file. Processing reads strictly forward through
 * target prefixes, element headers and data, so each step must leave the file exactly where the
 * next one begins.
 */
#include "toolbox/update_lib/dfu_file.h"

#include <string.h>

#include "core/check.h"
#include "core/heap.h"
#include "core/log.h"
#include "hal/flash.h"
#include "toolbox/crc32_calc.h"

namespace {

constexpr const char* kTag = "DfuFile";

constexpr size_t kPrefixSize = 11;
constexpr size_t kTargetPrefixSize = 274;
constexpr size_t kElementHeaderSize = 8;
constexpr size_t kSuffixSize = 16;
constexpr uint16_t kBcdDfu = 0x011A;
// The sum runs over the whole file, including the CRC stored at its end, so an intact file always
// gives this one value and the stored CRC need not be read separately.
constexpr uint32_t kCrcResidue = 0xFFFFFFFF;
constexpr uint32_t kElementAlignMask = 8192 - 1;

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
// Built from single bytes, so the buffer needs no alignment; the casts keep the top byte from
// being shifted into the sign bit of an int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool read_exactly(File* file, uint8_t* buffer, size_t size) {
    return storage_file_read(file, buffer, size) == size;
}

void report(const DfuUpdateTask* task, uint8_t percent) {
    if (task->progress_cb != nullptr) {
        task->progress_cb(percent, task->context);
    }
}

// The file must hold at least 16 bytes, or the offset below would wrap; dfu_file_validate_headers
// checks this first.
bool suffix_ok(File* file, uint64_t file_size, const DfuValidationParams* params) {
    uint8_t suffix[kSuffixSize];
    if (!storage_file_seek(file, uint32_t(file_size - kSuffixSize), true) ||
        !read_exactly(file, suffix, sizeof suffix)) {
        return false;
    }
    return suffix[11] == kSuffixSize && le16(suffix + 6) == kBcdDfu &&
           le16(suffix + 4) == params->vendor && le16(suffix + 2) == params->product &&
           le16(suffix) == params->device;
}

// One element, whose 8-byte header was just read: its data are consumed page by page.
DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(const DfuUpdateTask* task, File* file,
                                                            const uint8_t* header) {
    const uint32_t address = le32(header);
    const uint32_t size = le32(header + 4);
    report(task, 0);
    // An element must start on a multiple of 8192: 0x08002000 passes, 0x08001000 fails.
    if ((address & kElementAlignMask) != 0) {
        return UpdateBlockResult_Failed;
    }
    // The callback is asked about the first address and about the one just past the data; refusing
    // either skips the element.
    if (task->address_cb != nullptr &&
        (!task->address_cb(address) || !task->address_cb(size_t(address) + size))) {
        // Steps over the data so that the next element's header is read from the right place.
        if (!storage_file_seek(file, size, false)) {
            return UpdateBlockResult_Failed;
        }
        report(task, 100);
        mavo_log_print_format(
            MavoLogLevelWarn, kTag,
            "Update task address callback failed for element at 0x%08lX, size %lu, skipping",
            static_cast<unsigned long>(address), static_cast<unsigned long>(size));
        return UpdateBlockResult_Skipped;
    }
    const size_t page_size = mavo_hal_flash_get_page_size();
    auto* buffer = static_cast<uint8_t*>(pvPortMalloc(page_size));
    mavo_log_print_format(MavoLogLevelDebug, kTag, "Processing update element at 0x%08lX, size %lu",
                          static_cast<unsigned long>(address), static_cast<unsigned long>(size));
    uint32_t done = 0;
    // With 4096-byte pages, an element of 10000 bytes arrives as 4096, 4096 and 1808 bytes,
    // reporting 40, 81 and 100 percent. An empty element makes no task call and succeeds.
    while (done < size) {
        const size_t want = size - done < page_size ? size - done : page_size;
        const size_t got = storage_file_read(file, buffer, want);
        if (got == 0) {
            break;
        }
        const int32_t page = mavo_hal_flash_get_page_number(size_t(address) + done);
        if (page < 0 || !task->task_cb(uint16_t(page), buffer, uint16_t(got))) {
            break;
        }
        done += uint32_t(got);
        // Multiplied in 64 bits, since done * 100 would overflow 32 bits from 42949673 bytes on.
        report(task, uint8_t(uint64_t(done) * 100 / size));
    }
    vPortFree(buffer);
    // Every early break leaves done below size, so a read, page or task failure shows up here
    // after the buffer is freed.
    return done == size ? UpdateBlockResult_OK : UpdateBlockResult_Failed;
}

} // namespace

extern "C" {

bool dfu_file_validate_crc(File* file, DfuPageTaskProgressCb progress_cb, void* context) {
    return crc32_calc_file(file, progress_cb, context) == kCrcResidue;
}

// Returns the target count, with 0 standing for any failure, so a file that declares no targets is
// rejected as well.
uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* params) {
    mavo_check(params != nullptr);
    if (!storage_file_is_open(file) || !storage_file_seek(file, 0, true)) {
        return 0;
    }
    const uint64_t size = storage_file_size(file);
    uint8_t targets = 0;
    {
        uint8_t prefix[kPrefixSize];
        // The size test guards the subtraction after it. The stored length leaves out the suffix:
        // a file of 1000 bytes must state 984.
        if (!read_exactly(file, prefix, sizeof prefix) || memcmp(prefix, "DfuSe", 5) != 0 ||
            prefix[5] != 1 || size < kSuffixSize || le32(prefix + 6) != size - kSuffixSize) {
            return 0;
        }
        targets = prefix[10];
    }
    return suffix_ok(file, size, params) ? targets : 0;
}

// Stops at the first failed element, but a skipped one does not count as a failure. Pages already
// given to the task callback are not undone.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets) {
    mavo_check(task != nullptr && task->task_cb != nullptr);
    if (!storage_file_seek(file, kPrefixSize, true)) {
        return false;
    }
    for (uint8_t target = 0; target < n_targets; ++target) {
        uint8_t prefix[kTargetPrefixSize];
        if (!read_exactly(file, prefix, sizeof prefix)) {
            return false;
        }
        // The element count is the last four bytes of the 274-byte target prefix, directly before
        // the first element header.
        const uint32_t elements = le32(prefix + 270);
        for (uint32_t element = 0; element < elements; ++element) {
            uint8_t header[kElementHeaderSize];
            if (!read_exactly(file, header, sizeof header) ||
                dfu_file_perform_task_for_update_pages(task, file, header) ==
                    UpdateBlockResult_Failed) {
                return false;
            }
        }
    }
    return true;
}

} // extern "C"
