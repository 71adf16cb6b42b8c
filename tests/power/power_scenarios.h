// The scenarios of the power service's test image, chosen by the byte at backup SRAM offset
// 0x100 that the host-side test writes before the boot; offset 0x101 is the scenario's
// parameter.
#pragma once

#include <stdint.h>

enum class PowerScenario : uint8_t {
    Info = 0,    // after three ticks: the service's information and the battery's readiness
    Events,      // every event published, for 8 s (the host plugs and unplugs USB meanwhile)
    ChargeLimit, // the charge limit set to the parameter before the first tick, then Info
    Shutdown,    // a file left open for writing, then a reboot in the parameter's mode
                 // (kPowerOff: power off)
    Limits,      // a USB-PD contract of 9 V / 2 A, then a charge current of 1000 mA
};

inline constexpr uint8_t kPowerOff = 0xFF;

// The file Shutdown leaves open for writing, and its contents.
inline constexpr const char* kShutdownFile = "/ext/open_at_shutdown.bin";
inline constexpr uint32_t kShutdownBytes = 70000;
inline uint8_t shutdown_byte(uint32_t offset) {
    return uint8_t(offset * 7 + (offset >> 8));
}
