// Test helpers for the tar reader: an archive over a byte vector, a walk that collects every
// entry, and running programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "microtar.h"

namespace tartest {

// Lets the tar reader run on bytes in memory and gathers what it reports. MemoryArchive installs
// read and seek callbacks that find the object again through tar.stream, and walk drives that
// reader from header to data to next header, filling Entry values until some call returns an
// error. A separate helper runs shell commands and returns their output as text.
struct MemoryArchive {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
    int backward_seeks = 0;
    mtar_t tar{};

    explicit MemoryArchive(std::vector<uint8_t> b) : bytes(std::move(b)) {
        tar.stream = this;
        tar.read = [](mtar_t* t, void* data, unsigned size) {
            auto* m = static_cast<MemoryArchive*>(t->stream);
            // A read is all or nothing: one that would pass the end fails and leaves pos where it
            // was.
            if (m->pos + size > m->bytes.size()) {
                return int(MTAR_EREADFAIL);
            }
            std::copy_n(m->bytes.begin() + std::ptrdiff_t(m->pos), size,
                        static_cast<uint8_t*>(data));
            m->pos += size;
            return int(MTAR_ESUCCESS);
        };
        tar.seek = [](mtar_t* t, uint64_t to) {
            auto* m = static_cast<MemoryArchive*>(t->stream);
            // Seeking exactly to the end is allowed; a read from there then fails.
            if (to > m->bytes.size()) {
                return int(MTAR_ESEEKFAIL);
            }
            m->backward_seeks += to < m->pos ? 1 : 0;
            m->pos = to;
            return int(MTAR_ESUCCESS);
        };
    }
    // tar.stream holds this object's address, so a copy's callbacks would work on the original.
    // Deleting the copy operations rules out moves too.
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;
};

struct Entry {
    std::string name;
    char type;
    uint64_t size;
    std::string linkname;
    std::string data;
};

// Walks to the end record; the error that ended the walk (MTAR_ENULLRECORD at a proper end).
inline int walk(mtar_t* tar, std::vector<Entry>& out, bool read_data = true) {
    for (;;) {
        mtar_header_t h;
        int err = mtar_read_header(tar, &h);
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        Entry e{h.name, char(h.type), h.size, h.linkname, {}};
        if (read_data) {
            // Not a multiple of 512, so reads cross record boundaries.
            char buf[700];
            int n;
            while ((n = mtar_read_data(tar, buf, sizeof buf)) > 0) {
                e.data.append(buf, size_t(n));
            }
            if (n < 0) {
                // The entry whose data failed is not added to out.
                return n;
            }
        }
        out.push_back(e);
        err = mtar_next(tar);
        if (err != MTAR_ESUCCESS) {
            return err;
        }
    }
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = pclose(p);
    // pclose returns a wait status and not the plain exit code, so on Linux an exit with 1 shows
    // as 256.
    if (status != 0) {
        out = "FAILED(" + std::to_string(status) + "): " + command + "\n" + out;
    }
    return out;
}

} // namespace tartest
