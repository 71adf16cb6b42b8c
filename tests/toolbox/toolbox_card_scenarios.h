// The scenarios of the toolbox's card image, chosen by the byte at backup SRAM offset 0x100
// that the host side writes before the boot.
#pragma once

#include <stdint.h>

enum class ToolboxCardScenario : uint8_t {
    Unpack = 0, // every archive in "/ext/in" into "/ext/out/<its name>", with its file CRC,
                // then each once more over what it wrote
    Damaged,    // every archive in "/ext/bad" into "/ext/bad_out/<its name>"
    Bench,      // every archive in "/ext/in" into "/ext/out/<its name>", timed, heap peak
};
