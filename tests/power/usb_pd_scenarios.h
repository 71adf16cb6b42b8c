// The scenarios of the USB-PD sink's test image, chosen by the byte at backup SRAM offset
// 0x100.
#pragma once

#include <stdint.h>

enum class UsbPdScenario : uint8_t {
    Ask9V = 0,    // the power service's policy: 9 V once the source offers more than 5 V
    AskPps7V,     // 7 V, which only a programmable range gives
    AskPps7VOnce, // 7 V, then no more keep-alive requests
    Ask9VLate,    // as Ask9V, with the sink started a second late
};
