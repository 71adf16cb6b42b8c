// Types shared by the whole runtime.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoStatusOk = 0,
    MavoStatusError = -1,
    MavoStatusErrorTimeout = -2,
    MavoStatusErrorResource = -3,
    MavoStatusErrorParameter = -4,
    MavoStatusErrorNoMemory = -5,
    MavoStatusErrorISR = -6,
    MavoStatusReserved = 0x7FFFFFFF,
} MavoStatus;

typedef uint32_t MavoWait;
#define MavoWaitForever 0xFFFFFFFFu

// Flag options and results (thread flags and event flags).
typedef enum {
    MavoFlagWaitAny = 0x00000000,
    MavoFlagWaitAll = 0x00000001,
    MavoFlagNoClear = 0x00000002,
    MavoFlagError = 0x80000000,
    MavoFlagErrorUnknown = 0xFFFFFFFF,
    MavoFlagErrorTimeout = 0xFFFFFFFE,
    MavoFlagErrorResource = 0xFFFFFFFD,
    MavoFlagErrorParameter = 0xFFFFFFFC,
    MavoFlagErrorISR = 0xFFFFFFFA,
} MavoFlag;

// Signals delivered to a thread's signal callback.
typedef enum {
    MavoSignalExit = 0,
    MavoSignalAboutToExit = 1,
    MavoSignalCustom = 100,
} MavoSignal;

#ifdef __cplusplus
}
#endif
