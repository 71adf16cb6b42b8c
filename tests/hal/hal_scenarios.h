// The scenarios of the board layer's test image, chosen by the byte at backup SRAM offset 0x100
// that the host-side test writes before the boot.
#pragma once

#include <stdint.h>

enum class HalScenario : uint8_t {
    Idle = 0,
    BusEnableTwice,
    BusTable,
    OutputReleasesExtiLine,
    EdgeFromBoard,
    ClockReport,
    ClockUnknownHardware,
    ClockSai1NotSelected,
    FlashProgram,
    FlashSecondBank,
    FlashTooLong,
    FlashQuadWord,
    InterruptPriorities,
    InterruptPriority4,
    InterruptPriority5,
    InterruptInstallTwice,
    InterruptDispatch,
    InterruptUnregistered,
    FaultNull,
    FaultFromBoard,
    FaultBus,
    RtcRoundTrip,
    RtcRead,
    VersionData,
    Random,
    PowerReset917,
    SleepPull,
    Mpu,
    OptionBytes,
    ClockSecurity,
    StackGuard,
    RtcInCriticalSection,
    RtcFromInterrupt,
    ChipRule,
    ResetFlags,
};

// The rules the ChipRule scenario breaks (its case, in the byte after the scenario's).
enum class ChipRuleCase : uint8_t {
    Nothing = 0,
    FewerWaitStates,
    LowerVoltage,
    BdcrWithoutDbp,
    TampWithoutDbp,
    BackupSramWithoutDbp,
    RtcWithoutKeys,
};
