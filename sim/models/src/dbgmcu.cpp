/*
 * Declares the DBGMCU registers as plain storage, with a read-only IDCODE and only bits 1 and 2 of
 * CR writable.
 */
#include "sim/models/dbgmcu.h"

#include <string>

namespace sim {

Dbgmcu::Dbgmcu() : ChipBlock("DBGMCU", kSize) {
    add({.name = "IDCODE", .offset = 0x00, .reset_value = kIdcode, .writable = 0});
    add({.name = "CR", .offset = 0x04, .writable = 0x00000006});
    for (uint32_t offset : {0x08u, 0x0Cu, 0x10u, 0x14u}) {
        add({.name = "FZR" + std::to_string(offset), .offset = offset});
    }
}

} // namespace sim
