// How a boot process tells the supervisor how it ended: one short record on a pipe, written
// just before the process exits.
#pragma once

#include <string>

#include "sim/board.h"

namespace sim::boot_channel {

// Where finish() writes (set in the boot process before the board is built).
void set_fd(int fd);

// Writes the record, flushes standard streams and ends the boot process.
[[noreturn]] void finish(BootEnd end, const std::string& detail, double device_seconds);

} // namespace sim::boot_channel
