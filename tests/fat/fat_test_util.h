// Helpers shared by the file-system tests: memory images, mounting, running peer programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fat_host_disk.h"
#include "ff.h"

namespace fattest {

inline const char* fr_name(FRESULT r) {
    static const char* const names[] = {"FR_OK",
                                        "FR_DISK_ERR",
                                        "FR_INT_ERR",
                                        "FR_NOT_READY",
                                        "FR_NO_FILE",
                                        "FR_NO_PATH",
                                        "FR_INVALID_NAME",
                                        "FR_DENIED",
                                        "FR_EXIST",
                                        "FR_INVALID_OBJECT",
                                        "FR_WRITE_PROTECTED",
                                        "FR_INVALID_DRIVE",
                                        "FR_NOT_ENABLED",
                                        "FR_NO_FILESYSTEM",
                                        "FR_MKFS_ABORTED",
                                        "FR_TIMEOUT",
                                        "FR_LOCKED",
                                        "FR_NOT_ENOUGH_CORE",
                                        "FR_TOO_MANY_OPEN_FILES",
                                        "FR_INVALID_PARAMETER"};
    return unsigned(r) < 20 ? names[r] : "FR_?";
}

// Binds volume `vol` to drive 0 and partition `pt` (0: the drive as one volume).
inline void bind_volume(int vol, BYTE pt) {
    VolToPart[vol].pd = 0;
    VolToPart[vol].pt = pt;
}

inline void reset_binding() {
    VolToPart[0] = {0, 1};
    VolToPart[1] = {0, 2};
}

// Runs a shell command; returns its exit status and (optionally) its output.
inline int run(const std::string& cmd, std::string* out = nullptr) {
    std::string full = cmd + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    int st = ::pclose(p);
    if (out) {
        *out = text;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool have_program(const std::string& name) {
    return run("command -v " + name + " >/dev/null") == 0;
}

inline std::string temp_dir() {
    char tmpl[] = "/tmp/morvik-fat-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    return d ? std::string(d) : std::string("/tmp");
}

inline bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(f);
}

// Writes an image file of the buffer's size with holes where the buffer holds zeros.
inline bool write_sparse(const std::string& path, const std::vector<uint8_t>& d) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = ::ftruncate(::fileno(f), off_t(d.size())) == 0;
    for (size_t o = 0; ok && o < d.size(); o += 65536) {
        size_t n = std::min<size_t>(65536, d.size() - o);
        bool zero = std::all_of(d.begin() + long(o), d.begin() + long(o + n),
                                [](uint8_t b) { return b == 0; });
        if (!zero) {
            ok = std::fseek(f, long(o), SEEK_SET) == 0 && std::fwrite(d.data() + o, 1, n, f) == n;
        }
    }
    return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

// Whole-file helpers over the library.
inline FRESULT put(const std::string& path, const std::vector<uint8_t>& data) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) {
        return r;
    }
    UINT bw = 0;
    r = f_write(&f, data.data(), UINT(data.size()), &bw);
    FRESULT c = f_close(&f);
    if (r == FR_OK && bw != data.size()) {
        r = FR_DENIED;
    }
    return r != FR_OK ? r : c;
}

inline FRESULT get(const std::string& path, std::vector<uint8_t>* data) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), FA_READ);
    if (r != FR_OK) {
        return r;
    }
    data->assign(size_t(f_size(&f)), 0);
    UINT br = 0;
    r = f_read(&f, data->data(), UINT(data->size()), &br);
    f_close(&f);
    if (r == FR_OK && br != data->size()) {
        r = FR_INT_ERR;
    }
    return r;
}

} // namespace fattest
