// The scenarios of the serial ports' test image, chosen by the byte at backup SRAM offset 0x100.
#pragma once

#include <stdint.h>

enum class SerialScenario : uint8_t {
    LogPortAcquire = 0,
    TxTimeout,
    BaudRates,
    RatesRefused,
    Receive,
    AutoBaud,
    AutoBaudWrongCharacter,
    FlowControlWithoutPins,
    TxOfZeroBytes,
    NullHandle,
    NotInitialized,
    ReleaseNotAcquired,
    SetBaudRate9,
    Echo,
    LogStream,
    Port921600Stream,
};
