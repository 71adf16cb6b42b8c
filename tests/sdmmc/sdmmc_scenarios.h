// The scenarios of the card driver's test image, chosen by the byte at backup SRAM offset 0x100
// that the host-side test writes before the boot, and the block contents both sides expect.
#pragma once

#include <stdint.h>

enum class SdmmcScenario : uint8_t {
    Idle = 0,
    BringUp,       // bring the card up and report what the driver found
    Reads,         // 8 blocks into an aligned and into an unaligned buffer
    LastBlock,     // the last block, then the last block and one more
    Writes,        // aligned and unaligned writes, read back
    Translate,     // the error translation table
    TransferFault, // a transfer that fails, then the card information
    FatFiles,      // mount both partitions through the disk glue and write files
    Throughput,    // reads or writes in calls of one size, timed in device time (benchmark)
    SlowWrite,     // one block written with a 50 ms timeout to a card that programs slowly
    DiskGlue,      // the FatFs disk interface before and after bring-up
};

// Offset 0x101 for Reads and TransferFault: 1 waits for transfers on the kernel's event flag
// (the driver set up again with the kernel) instead of the polled word.

// The throughput scenario's parameters, at backup SRAM offsets 0x101..0x103: the size of one
// call in 512-byte blocks (1, 8 or 128), writes (1) or reads (0), and the total in MiB.

// The files FatFiles writes: a text on the first partition, a large file on the second.
inline constexpr const char* kFactoryText = "serial 0042\nbattery 3100 mAh\n";
inline constexpr uint32_t kBigFileBytes = 300 * 1024 + 77;
inline uint8_t big_file_byte(uint32_t offset) {
    return uint8_t((offset * 31) ^ (offset >> 10));
}

// The blocks the test writes into a fresh card image: a pattern in the first and the last
// `kPatternBlocks` blocks, zeros between.
inline constexpr uint32_t kPatternBlocks = 64;
inline uint8_t pattern_byte(uint32_t block, uint32_t offset) {
    return uint8_t(block * 7 + offset * 3 + (block >> 8) + 1);
}
