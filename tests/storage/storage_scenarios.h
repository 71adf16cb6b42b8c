// The scenarios of the storage service's test image, chosen by the byte at backup SRAM offset
// 0x100 that the host-side test writes before the boot.
#pragma once

#include <stdint.h>

enum class StorageScenario : uint8_t {
    StartUp = 0,    // start-up only; one stat of "/ext" and of "/bkp" to show the service answers
    Files,          // file, directory and path operations on both storages
    Aliases,        // "/data" and "/assets" from threads of two applications
    OpenRules,      // writers, readers and directories of one path from threads of three priorities
    Pieces,         // reads and writes split into requests, against a stand-in service
    Shutdown,       // files left open for writing, then the power service's shutdown event
    MakePartitions, // partition and format the whole card
    CardFault,      // a closed file, then a file written and synced piece by piece until the
                    // card fails (the host injects the fault)
    FormatMount,    // format "/ext", its label and a file; unmount and the refused re-mount
    Bench,          // one measurement, chosen by offset 0x101 (BenchKind); a benchmark, not a test
};

enum class BenchKind : uint8_t {
    Stats = 0,   // stats of one file
    Reads512,    // 512-byte reads of one file
    Writes64K,   // 64 KiB writes
    Reads64K,    // 64 KiB reads
    Heap16Files, // heap of the service's start-up and of 16 open files
};

// CardFault writes this many pieces of kFaultPiece bytes.
inline constexpr uint32_t kFaultPieces = 16;
inline constexpr uint32_t kFaultPiece = 4096;

// The file Shutdown leaves open for writing, and its contents.
inline constexpr const char* kShutdownFile = "/ext/open_at_shutdown.bin";
inline constexpr uint32_t kShutdownBytes = 150000;
inline uint8_t shutdown_byte(uint32_t offset) {
    return uint8_t(offset * 13 + (offset >> 9));
}
