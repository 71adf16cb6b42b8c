// The host side of test images on QEMU, through Arm semihosting (BKPT 0xAB): text for the
// test's output, the command line, and the end of the run with a status.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qemu {

// Writes text to QEMU's output (its standard error).
void write_text(const char* data, size_t size);

// The command line given to QEMU (-semihosting-config arg=...), NUL-terminated and cut to
// `size`; empty when there is none.
void command_line(char* buffer, size_t size);

// Ends the emulation: QEMU exits with status 0 for 0, and with 1 for anything else.
[[noreturn]] void exit_with(int status);

} // namespace qemu
