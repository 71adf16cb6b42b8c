#include "sim/models/syscfg.h"

#include <cstddef>

#include "stm32u5/syscfg.h"

namespace sim {

namespace {
using R = stm32u5::syscfg::Registers;
}

Syscfg::Syscfg() : ChipBlock("SYSCFG", kSize) {
    add({.name = "SECCFGR", .offset = offsetof(R, SECCFGR)});
    add({.name = "CFGR1", .offset = offsetof(R, CFGR1)});
    add({.name = "FPUIMR", .offset = offsetof(R, FPUIMR), .reset_value = 0x1F, .writable = 0x3F});
    add({.name = "CNSLCKR", .offset = offsetof(R, CNSLCKR)});
    add({.name = "CSLCKR", .offset = offsetof(R, CSLCKR)});
    add({.name = "CFGR2", .offset = offsetof(R, CFGR2)});
    add({.name = "MESR", .offset = offsetof(R, MESR)});
    add({.name = "CCCSR", .offset = offsetof(R, CCCSR)});
    add({.name = "CCVR", .offset = offsetof(R, CCVR), .writable = 0});
    add({.name = "CCCR", .offset = offsetof(R, CCCR)});
    add({.name = "RSSCMDR", .offset = offsetof(R, RSSCMDR)});
    add({.name = "OTGHSPHYCR", .offset = offsetof(R, OTGHSPHYCR), .writable = 0x3F});
}

} // namespace sim
