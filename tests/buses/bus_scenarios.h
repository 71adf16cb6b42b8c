// The scenarios of the bus test image, chosen by the byte at backup SRAM offset 0x100.
#pragma once

#include <stdint.h>

enum class BusScenario : uint8_t {
    I2cRead300 = 0,
    I2cAbsentDevice,
    I2cTimeout0,
    I2cRegisters,
    SpiTransmit,
    SpiTransmitNothing,
    SpiReleaseNotCurrent,
    DmaAllocate,
    DmaInvalidChannel,
    DmaNotAllocated,
    DmaMemoryToMemory,
    DisplayPowerLine,
    SaiPlays,
};
