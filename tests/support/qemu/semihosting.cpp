// Semihosting calls and the C library's system calls of test images on QEMU: output to QEMU,
// the end of the run with a status, no file system.
#include "semihosting.h"

#include <errno.h>
#include <sys/stat.h>

namespace {

// Semihosting operations and exit reasons.
constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kApplicationExit = 0x20026;
constexpr uint32_t kRunTimeErrorUnknown = 0x20023;

uint32_t semihost(uint32_t operation, const void* argument) {
    register uint32_t r0 asm("r0") = operation;
    register const void* r1 asm("r1") = argument;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

} // namespace

void qemu::write_text(const char* data, size_t size) {
    // The text goes out NUL-terminated, a piece at a time.
    char piece[129];
    while (size > 0) {
        const size_t length = size < sizeof piece - 1 ? size : sizeof piece - 1;
        for (size_t i = 0; i < length; ++i) {
            piece[i] = data[i] != '\0' ? data[i] : ' ';
        }
        piece[length] = '\0';
        semihost(kSysWrite0, piece);
        data += length;
        size -= length;
    }
}

void qemu::command_line(char* buffer, size_t size) {
    struct {
        char* buffer;
        size_t size;
    } block{buffer, size};
    if (semihost(kSysGetCmdline, &block) != 0) {
        buffer[0] = '\0';
    }
    buffer[size - 1] = '\0';
}

void qemu::exit_with(int status) {
    const uint32_t reason = status == 0 ? kApplicationExit : kRunTimeErrorUnknown;
    semihost(kSysExit, reinterpret_cast<const void*>(uintptr_t(reason)));
    for (;;) {
    }
}

extern "C" {

// No file system: GoogleTest's output files can be neither found nor made.
int mkdir(const char*, mode_t) {
    errno = ENOSYS;
    return -1;
}

int stat(const char*, struct stat*) {
    errno = ENOSYS;
    return -1;
}

void _exit(int status) {
    qemu::exit_with(status);
}

} // extern "C"
