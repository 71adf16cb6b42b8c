// What the toolbox's host tests play instead of the board: the runtime heap (the host
// allocator), kernel delays, the cycle counter, and the storage service over files in memory.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "toolbox/storage_link.h"

namespace toolboxtest {

struct Fakes {
    uint32_t delayed_ms = 0;
    uint32_t cycle_count = 0;
    uint32_t cycles_per_us = 160;
    uint32_t cycles_per_read = 0; // the counter moves by this much on every read
    int heap_blocks = 0;          // allocated through pvPortMalloc and not freed
    size_t heap_bytes = 0;        // their payload
    size_t heap_peak = 0;         // the most heap_bytes has been
};
extern Fakes fakes;

// Collects the log lines (as printed, colour codes and all) while it lives.
struct LogCapture {
    std::string text;
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

} // namespace toolboxtest

// Files and folders in memory, with the storage API's semantics for what the toolbox calls.
struct Storage {
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> dirs{"/ext", "/bkp"};
    int requests = 0;               // every handle and path operation
    int failing_mkpaths = 0;        // the next N mkpath calls fail
    int failing_opens = 0;          // the next N file opens fail
    size_t write_budget = SIZE_MAX; // bytes that writes may still store
    std::vector<std::string> mkpath_calls;

    bool parent_exists(const std::string& path) const;
};

// The state behind a handle: the service's File first, so a File* from storage_file_alloc
// leads to it.
struct FakeFile {
    File handle;
    Storage* storage;
    bool open = false;
    std::string path;
    uint64_t position = 0;
    bool readable = false;
    bool writable = false;
    FS_Error error = FSE_OK;
};
