/*
 * Plays the runtime heap, delays, cycle counter and storage service for host tests by defining the
 * C functions that the toolbox calls. Heap and time figures gather in the global `fakes`, while
 * each Storage holds its own files, folders, request count and planned failures. A File* from
 * storage_file_alloc leads back to its FakeFile, and from there each operation looks the file up
 * by path in the Storage's map. Tests set the failure counters, the write budget or the counter's
 * step beforehand and read the tallies afterwards.
 */
#include "toolbox_fakes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/mavo_string.h"
#include "hal/cpu.h"

namespace toolboxtest {

// One object for the whole process, and nothing in these functions resets it, so a test that
// measures heap use should work from a baseline, as BM_Unpack does.
Fakes fakes;

namespace {
void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}
} // namespace

LogCapture::LogCapture() {
    mavo_log_init();
    mavo_log_set_level(MavoLogLevelTrace);
    // The handler keeps a pointer to this object's text, which is why a LogCapture can't be
    // copied.
    mavo_log_add_handler({capture, &text});
}

LogCapture::~LogCapture() {
    // Names the same function and context as the constructor did. The body runs before text is
    // destroyed, so no log line can reach a dead string.
    mavo_log_remove_handler({capture, &text});
}

} // namespace toolboxtest

namespace {
FakeFile* as_fake(File* file) {
    // Valid only for a File* that storage_file_alloc returned.
    return reinterpret_cast<FakeFile*>(file);
}
} // namespace

using toolboxtest::fakes;

// Looks only at the immediate parent: "/ext/a/b" needs "/ext/a" in dirs. A path with no slash, or
// only a leading one such as "/ext", has no parent here and gives false.
bool Storage::parent_exists(const std::string& path) const {
    size_t slash = path.rfind('/');
    return slash != std::string::npos && slash > 0 && dirs.count(path.substr(0, slash));
}

extern "C" {

// Each block carries its size in front, for the heap figures.
constexpr size_t kBlockHeader = 16;

// Returns zero-filled memory that starts 16 bytes into the host's block, so a request for 100
// bytes takes 116 and counts as 100. A size of zero or a failed allocation crashes instead of
// returning null.
void* pvPortMalloc(size_t size) {
    if (size == 0) {
        mavo_crash("malloc(0)");
    }
    auto* p = static_cast<uint8_t*>(std::calloc(1, size + kBlockHeader));
    if (p == nullptr) {
        mavo_crash("out of memory");
    }
    std::memcpy(p, &size, sizeof size);
    ++fakes.heap_blocks;
    fakes.heap_bytes += size;
    fakes.heap_peak = std::max(fakes.heap_peak, fakes.heap_bytes);
    return p + kBlockHeader;
}

void vPortFree(void* memory) {
    if (memory == nullptr) {
        return;
    }
    // Steps back to the stored size, so the pointer must be exactly one that pvPortMalloc
    // returned. The recorded peak stays as it was.
    uint8_t* p = static_cast<uint8_t*>(memory) - kBlockHeader;
    size_t size = 0;
    std::memcpy(&size, p, sizeof size);
    --fakes.heap_blocks;
    fakes.heap_bytes -= size;
    std::free(p);
}

void mavo_delay_ms(uint32_t ms) {
    // Returns at once; a test sees the waiting time only in this sum.
    fakes.delayed_ms += ms;
}

uint32_t mavo_hal_cpu_get_cycle_count(void) {
    // The step comes before the value is returned. With 160 cycles per read and 160 per
    // microsecond, each read is one microsecond later; with the default step of 0, time stands
    // still.
    fakes.cycle_count += fakes.cycles_per_read;
    return fakes.cycle_count;
}

uint32_t mavo_hal_cpu_get_cycles_per_us(void) {
    return fakes.cycles_per_us;
}

File* storage_file_alloc(Storage* storage) {
    mavo_check(storage != nullptr);
    auto* fake = new FakeFile{File{0, FileTypeClosed, FSE_OK, 0, storage}, storage};
    return &fake->handle;
}

void storage_file_free(File* file) {
    mavo_check(file != nullptr);
    // Deleted as the FakeFile it was allocated as, since the File is only its first member. The
    // Storage belongs to the test and stays.
    delete as_fake(file);
}

bool storage_file_is_open(File* file) {
    return as_fake(file)->open;
}

FS_Error storage_file_get_error(File* file) {
    return as_fake(file)->error;
}

const char* storage_error_get_desc(FS_Error error) {
    static const char* const texts[] = {"OK",
                                        "filesystem not ready",
                                        "file/dir already exist",
                                        "file/dir not exist",
                                        "invalid parameter",
                                        "access denied",
                                        "invalid name/path",
                                        "internal error",
                                        "function not implemented",
                                        "file is already open"};
    // The error code is the index, so the texts must keep the order of the FS_Error values; a code
    // past the table gives the fallback.
    return size_t(error) < std::size(texts) ? texts[error] : "unknown error";
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode) {
    Storage& s = *as_fake(file)->storage;
    ++s.requests;
    as_fake(file)->open = true; // as the service's API does, also when the open fails
    as_fake(file)->path = path;
    as_fake(file)->position = 0;
    as_fake(file)->readable = access_mode & FSAM_READ;
    as_fake(file)->writable = access_mode & FSAM_WRITE;
    // Looked up before anything below can create the entry, since indexing the map with a new path
    // inserts it.
    bool exists = s.files.count(path) != 0;
    // Planned failures are used up before the path is examined, so they hit even an open that
    // would have failed anyway.
    if (s.failing_opens > 0) {
        --s.failing_opens;
        as_fake(file)->error = FSE_DENIED;
        return false;
    }
    if (s.dirs.count(path) || !s.parent_exists(path)) {
        as_fake(file)->error = s.dirs.count(path) ? FSE_DENIED : FSE_NOT_EXIST;
        return false;
    }
    if ((open_mode & FSOM_OPEN_EXISTING) && !exists) {
        as_fake(file)->error = FSE_NOT_EXIST;
        return false;
    }
    if ((open_mode & FSOM_CREATE_NEW) && exists) {
        as_fake(file)->error = FSE_EXIST;
        return false;
    }
    // Empties an existing file for "create always" and creates a missing one for each mode that
    // got this far.
    if ((open_mode & FSOM_CREATE_ALWAYS) || !exists) {
        s.files[path].clear();
    }
    if (open_mode & FSOM_OPEN_APPEND) {
        as_fake(file)->position = s.files[path].size();
    }
    as_fake(file)->error = FSE_OK;
    return true;
}

bool storage_file_close(File* file) {
    ++as_fake(file)->storage->requests;
    // A failed open leaves its error behind, so closing that handle returns false. So does a close
    // right after a short write, because the error is that of the last operation.
    bool was_open = as_fake(file)->open && as_fake(file)->error == FSE_OK;
    as_fake(file)->open = false;
    return was_open;
}

size_t storage_file_read(File* file, void* buff, size_t to_read) {
    ++as_fake(file)->storage->requests;
    auto& data = as_fake(file)->storage->files[as_fake(file)->path];
    if (!as_fake(file)->readable) {
        as_fake(file)->error = FSE_DENIED;
        return 0;
    }
    // At or past the end nothing is read, and that is no error. With 1000 bytes, position 900 and
    // a request for 512, the result is 100.
    size_t n = as_fake(file)->position >= data.size()
                   ? 0
                   : std::min(to_read, data.size() - as_fake(file)->position);
    if (n > 0) {
        std::memcpy(buff, data.data() + as_fake(file)->position, n);
    }
    as_fake(file)->position += n;
    as_fake(file)->error = FSE_OK;
    return n;
}

size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    Storage& s = *as_fake(file)->storage;
    ++s.requests;
    if (!as_fake(file)->writable) {
        as_fake(file)->error = FSE_DENIED;
        return 0;
    }
    // The budget is shared by all files of the Storage. With 600 left, a write of 512 succeeds,
    // and the next one stores 88, returns 88 and sets FSE_INTERNAL, like a card filling up.
    size_t n = std::min(to_write, s.write_budget);
    s.write_budget -= n;
    auto& data = s.files[as_fake(file)->path];
    // Only ever grows the data, so overwriting the middle of a file keeps what follows.
    if (data.size() < as_fake(file)->position + n) {
        data.resize(as_fake(file)->position + n);
    }
    std::memcpy(data.data() + as_fake(file)->position, buff, n);
    as_fake(file)->position += n;
    as_fake(file)->error = n == to_write ? FSE_OK : FSE_INTERNAL;
    return n;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    ++as_fake(file)->storage->requests;
    uint64_t size = as_fake(file)->storage->files[as_fake(file)->path].size();
    // Computed in 64 bits so the sum can't wrap. At position 40 of 100 bytes, a relative seek by
    // 80 aims at 120, stops at 100 and returns false, with the error still FSE_OK.
    uint64_t target = from_start ? offset : as_fake(file)->position + offset;
    as_fake(file)->position = std::min(target, size);
    as_fake(file)->error = FSE_OK;
    return target <= size;
}

uint64_t storage_file_tell(File* file) {
    ++as_fake(file)->storage->requests;
    return as_fake(file)->position;
}

uint64_t storage_file_size(File* file) {
    ++as_fake(file)->storage->requests;
    return as_fake(file)->storage->files[as_fake(file)->path].size();
}

bool storage_file_truncate(File* file) {
    ++as_fake(file)->storage->requests;
    // The current position becomes the file's new size.
    as_fake(file)->storage->files[as_fake(file)->path].resize(as_fake(file)->position);
    return true;
}

bool storage_file_eof(File* file) {
    ++as_fake(file)->storage->requests;
    return as_fake(file)->position >= as_fake(file)->storage->files[as_fake(file)->path].size();
}

bool storage_file_exists(Storage* storage, const char* path) {
    ++storage->requests;
    // Only files count; for a folder the result is false.
    return storage->files.count(path) != 0;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    ++storage->requests;
    if (storage->files.erase(path) != 0 || storage->dirs.erase(path) != 0) {
        return FSE_OK;
    }
    return FSE_NOT_EXIST;
}

bool storage_simply_mkpath(Storage* storage, const char* path) {
    ++storage->requests;
    // Recorded before the planned failures, so tests see the failed attempts too.
    storage->mkpath_calls.emplace_back(path);
    if (storage->failing_mkpaths > 0) {
        --storage->failing_mkpaths;
        return false;
    }
    std::string p = path;
    if (storage->files.count(p)) {
        return false;
    }
    // Starts at index 1 to skip the leading slash. "/ext/a/b" adds "/ext" and "/ext/a" here and
    // the full path after the loop. A file in the way ends it with false, and the folders added
    // before it remain.
    for (size_t slash = p.find('/', 1); slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
        if (storage->files.count(p.substr(0, slash))) {
            return false;
        }
        storage->dirs.insert(p.substr(0, slash));
    }
    storage->dirs.insert(p);
    return true;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, MavoString* nextfilename,
                               uint8_t max_len) {
    ++storage->requests;
    std::string base = std::string(dirname) + "/" + filename;
    int n = 0;
    auto exists = [&](const std::string& p) {
        return storage->files.count(p) || storage->dirs.count(p);
    };
    // Tries the bare name first, then 1, 2 and so on: with "log.txt" and "log1.txt" taken, it
    // stops at 2.
    while (exists(n == 0 ? base + fileextension : base + std::to_string(n) + fileextension)) {
        ++n;
    }
    // The result has neither folder nor extension, "log2" in that case. If max_len leaves no room
    // for a digit, the plain name is returned.
    if (n > 0 && max_len > std::strlen(filename)) {
        mavo_string_printf(nextfilename, "%s%d", filename, n);
    } else {
        mavo_string_set_str(nextfilename, filename);
    }
}

} // extern "C"
