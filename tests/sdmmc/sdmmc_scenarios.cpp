// Scenarios of the card driver on the board: the service "Runner" runs one and reports under
// the tag "Test".
#include <stdint.h>
#include <string.h>

#include "applications/services/storage/sd_diskio.h"
#include "core/kernel.h"
#include "core/log.h"
#include "diskio.h"
#include "ff.h"
#include "hal/cpu.h"
#include "hal/sdmmc.h"
#include "lib/firmware_applications_u5/applications.h"
#include "sdmmc_scenarios.h"
#include "stm32u5/memory_map.h"

namespace {

// Variadic arguments are not converted to the type the format names, so numbers are cast at each
// call to int, unsigned or unsigned long.
#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)

constexpr size_t kTimeoutMs = 10000;
constexpr uint32_t kBlock = 512;

// Reads a byte the test left in backup SRAM, from offset 0x100 on. Byte 0 is the scenario. Byte 1
// is a flag for bring_up, except in the throughput scenario, where bytes 1 to 3 are blocks per
// call, direction and amount.
uint8_t parameter(uint32_t index) {
    return *reinterpret_cast<volatile uint8_t*>(
        uintptr_t(stm32u5::address::BackupSram + 0x100 + index));
}

SdmmcScenario scenario() {
    return SdmmcScenario(parameter(0));
}

// Buffers in the image's data, which the controller's DMA reaches; +8 for the unaligned ones.
alignas(4) uint8_t g_buffer[24 * kBlock];
// Read-back goes to a second buffer, so written data is never compared with itself.
alignas(4) uint8_t g_check[24 * kBlock];

// Gives 0 when the driver has no card information, so callers that subtract from it need a card
// that is up.
uint32_t card_blocks() {
    MavoHalSdInfo info;
    return mavo_hal_sdmmc_get_card_info(&info) == MavoHalSdErrorNone ? info.logical_block_count : 0;
}

// The card holds a pattern in its first and last kPatternBlocks blocks and zeros between. The end
// test adds to block instead of subtracting from the count, which would wrap on a count below
// kPatternBlocks. The count is asked of the driver again for each byte compared.
uint8_t expected_byte(uint32_t block, uint32_t offset) {
    const uint32_t blocks = card_blocks();
    const bool patterned = block < kPatternBlocks || block + kPatternBlocks >= blocks;
    return patterned ? pattern_byte(block, offset) : 0;
}

// The number of bytes of `count` blocks from `first` that differ from the card's pattern.
uint32_t differences(const uint8_t* data, uint32_t first, uint32_t count) {
    uint32_t wrong = 0;
    for (uint32_t b = 0; b < count; ++b) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            wrong += data[b * kBlock + i] != expected_byte(first + b, i);
        }
    }
    return wrong;
}

bool bring_up() {
    // Throughput is left out because its byte 1 is a block count: a run with one block per call
    // would otherwise be taken for the flag.
    if (scenario() != SdmmcScenario::Throughput && parameter(1) == 1) {
        mavo_hal_sdmmc_init(true);
    }
    const MavoHalSdError e = mavo_hal_sdmmc_init_card();
    REPORT("init %d alive %d", int(e), int(mavo_hal_sd_alive()));
    return e == MavoHalSdErrorNone;
}

void report_info() {
    MavoHalSdInfo info;
    const MavoHalSdError e = mavo_hal_sdmmc_get_card_info(&info);
    if (e != MavoHalSdErrorNone) {
        REPORT("info %d", int(e));
        return;
    }
    REPORT("blocks %lu size %lu version %u type %u speed %u",
           (unsigned long)info.logical_block_count, (unsigned long)info.logical_block_size,
           unsigned(info.version), unsigned(info.type), unsigned(info.speed));
    REPORT("mid %02x oem %02x%02x name %02x%02x%02x%02x%02x rev %u.%u serial %08lx date %u/%u",
           unsigned(info.manufacturer_id), unsigned(uint8_t(info.oem_id[0])),
           unsigned(uint8_t(info.oem_id[1])), unsigned(uint8_t(info.product_name[0])),
           unsigned(uint8_t(info.product_name[1])), unsigned(uint8_t(info.product_name[2])),
           unsigned(uint8_t(info.product_name[3])), unsigned(uint8_t(info.product_name[4])),
           unsigned(info.product_revision_major), unsigned(info.product_revision_minor),
           (unsigned long)info.product_serial_number, unsigned(info.manufacturing_month),
           unsigned(info.manufacturing_year));
}

void reads() {
    uint8_t* aligned = g_buffer;
    // g_buffer is aligned to 4, so this address is off a word boundary by 2.
    uint8_t* unaligned = g_buffer + 2;
    MavoHalSdError e = mavo_hal_sdmmc_read_blocks(aligned, 3, 8, kTimeoutMs);
    REPORT("aligned read %d, %lu bytes differ", int(e), (unsigned long)differences(aligned, 3, 8));
    // Clears the first read's data, so that the next comparison rests on what the second read
    // delivers.
    memset(g_buffer, 0, sizeof g_buffer);
    e = mavo_hal_sdmmc_read_blocks(unaligned, 3, 8, kTimeoutMs);
    REPORT("unaligned read %d, %lu bytes differ", int(e),
           (unsigned long)differences(unaligned, 3, 8));
    e = mavo_hal_sdmmc_read_blocks(aligned, 0, 0, kTimeoutMs);
    REPORT("empty read %d", int(e));
}

void last_block() {
    // Blocks count from 0, so the last is the count less one. A count of 0 would wrap to
    // 0xFFFFFFFF; run() comes here only after a successful bring-up.
    const uint32_t last = card_blocks() - 1;
    MavoHalSdError e = mavo_hal_sdmmc_read_blocks(g_buffer, last, 1, kTimeoutMs);
    REPORT("last block %d, %lu bytes differ", int(e),
           (unsigned long)differences(g_buffer, last, 1));
    // This range starts on a valid block and runs one over the end, while the write below starts
    // wholly outside. Both edges of the range are thus tried.
    e = mavo_hal_sdmmc_read_blocks(g_buffer, last, 2, kTimeoutMs);
    REPORT("past the end %d alive %d", int(e), int(mavo_hal_sd_alive()));
    e = mavo_hal_sdmmc_write_blocks(g_buffer, last + 1, 1, kTimeoutMs);
    REPORT("write past the end %d", int(e));
}

// i * 13 repeats every 256 bytes, so without i >> 9, the block number, all blocks would be equal
// and a mix-up of blocks would go unseen. With seed 1, byte 0 is 1 and byte 512 is 2.
void fill(uint8_t* data, uint32_t count, uint8_t seed) {
    for (uint32_t i = 0; i < count * kBlock; ++i) {
        data[i] = uint8_t(i * 13 + seed + (i >> 9));
    }
}

void writes() {
    // Four blocks from an aligned buffer at 100, three from an unaligned one at 200.
    fill(g_buffer, 4, 1);
    MavoHalSdError e = mavo_hal_sdmmc_write_blocks(g_buffer, 100, 4, kTimeoutMs);
    // Zeroed so that a read that moves nothing cannot match on leftovers.
    memset(g_check, 0, sizeof g_check);
    MavoHalSdError r = mavo_hal_sdmmc_read_blocks(g_check, 100, 4, kTimeoutMs);
    REPORT("aligned write %d read %d same %d", int(e), int(r),
           int(memcmp(g_buffer, g_check, 4 * kBlock) == 0));
    // The write starts 1 byte off alignment and the read 3 bytes off, so the two directions meet
    // different misalignments.
    fill(g_buffer + 1, 3, 2);
    e = mavo_hal_sdmmc_write_blocks(g_buffer + 1, 200, 3, kTimeoutMs);
    memset(g_check, 0, sizeof g_check);
    r = mavo_hal_sdmmc_read_blocks(g_check + 3, 200, 3, kTimeoutMs);
    REPORT("unaligned write %d read %d same %d", int(e), int(r),
           int(memcmp(g_buffer + 1, g_check + 3, 3 * kBlock) == 0));
    fill(g_buffer, 1, 3);
    e = mavo_hal_sdmmc_write_blocks(g_buffer, 7, 1, kTimeoutMs);
    REPORT("single write %d", int(e));
}

void translate() {
    // No bits, then single bits, then two mixtures: 0xA is 0x8 with 0x2, and 0x3 is 0x2 with 0x1.
    // The mixtures show which error is given when several bits are set.
    static const uint32_t kBits[] = {
        0x0,    0x1,       0x2,       0x4,       0x8,        0x10,       0x20, 0x40, 0x80,
        0x2000, 0x1000000, 0x2000000, 0x8000000, 0x40000000, 0x80000000, 0xA,  0x3};
    for (uint32_t bits : kBits) {
        REPORT("translate %lx %d", (unsigned long)bits, int(mavo_hal_sdmmc_translate_error(bits)));
    }
}

// The state is queried after the read, so the reports show what its outcome left behind in the
// driver.
void transfer_fault() {
    MavoHalSdError e = mavo_hal_sdmmc_read_blocks(g_buffer, 10, 4, kTimeoutMs);
    REPORT("read %d alive %d", int(e), int(mavo_hal_sd_alive()));
    MavoHalSdInfo info;
    REPORT("info %d", int(mavo_hal_sdmmc_get_card_info(&info)));
}

// f_mount keeps a pointer to the volume object until it is unmounted, so these must outlive the
// calls that use them.
FATFS g_volumes[2];
// Shared by the file helpers, so one file must be closed before the next is opened.
FIL g_file;

// Writes `size` bytes of the big file in pieces of odd sizes, so that the library writes
// whole sectors from the caller's buffer as well as through its own.
FRESULT write_big_file(const char* path) {
    FRESULT r = f_open(&g_file, path, FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) {
        return r;
    }
    // The largest piece, 8195 bytes, fits g_buffer's 12288. A round adds up to 12905 bytes, which
    // is 25 sectors and 105 bytes, so each round starts at another place within a sector.
    static const uint32_t kPieces[] = {100, 4096, 513, 8192 + 3, 1};
    uint32_t done = 0;
    for (unsigned i = 0; done < kBigFileBytes && r == FR_OK; ++i) {
        // The last piece is cut to what remains, so the file ends at exactly kBigFileBytes.
        const uint32_t piece =
            kPieces[i % 5] < kBigFileBytes - done ? kPieces[i % 5] : kBigFileBytes - done;
        for (uint32_t k = 0; k < piece; ++k) {
            // Bytes depend on the position in the file, not on the piece, so a reader may check
            // them in pieces of any size.
            g_buffer[k] = big_file_byte(done + k);
        }
        UINT written = 0;
        r = f_write(&g_file, g_buffer, piece, &written);
        done += written;
        // f_write returns FR_OK with a short count when the volume is full. Made an error here, it
        // ends the loop.
        if (r == FR_OK && written != piece) {
            r = FR_DENIED;
        }
    }
    // f_close flushes cached data, so its result counts as well; an earlier error takes
    // precedence.
    const FRESULT closed = f_close(&g_file);
    return r != FR_OK ? r : closed;
}

FRESULT write_text(const char* path, const char* text) {
    FRESULT r = f_open(&g_file, path, FA_WRITE | FA_CREATE_ALWAYS);
    if (r == FR_OK) {
        UINT written = 0;
        // strlen leaves out the terminating zero, so the file holds the text alone.
        r = f_write(&g_file, text, UINT(strlen(text)), &written);
        const FRESULT closed = f_close(&g_file);
        r = r != FR_OK ? r : closed;
    }
    return r;
}

void fat_files() {
    // Four characters hold a path such as "0:/" and its terminating zero.
    char paths[2][4];
    const bool linked =
        sd_disk_link(&sd_fatfs_driver, paths[0]) && sd_disk_link(&sd_fatfs_driver, paths[1]);
    // The third link gets paths[1] again; a link that is refused must leave it alone, as the text
    // is printed only after the call.
    REPORT("linked %d %s %s third %d", int(linked), paths[0], paths[1],
           int(sd_disk_link(&sd_fatfs_driver, paths[1])));
    // Option 1 mounts at once, so a bad volume shows here and not at the first file access.
    REPORT("mount %d %d", int(f_mount(&g_volumes[0], paths[0], 1)),
           int(f_mount(&g_volumes[1], paths[1], 1)));
    REPORT("factory %d", int(write_text("0:/factory.txt", kFactoryText)));
    REPORT("mkdir %d", int(f_mkdir("1:/update")));
    REPORT("big %d", int(write_big_file("1:/update/big.bin")));
    // Read the big file back through the library, in pieces that cross sectors.
    FRESULT r = f_open(&g_file, "1:/update/big.bin", FA_READ);
    uint32_t wrong = 0;
    uint32_t total = 0;
    // got starts at 1 only to enter the loop; a successful read of 0 bytes is the end of the file.
    // The total is reported beside the wrong bytes because a file cut short could have none wrong.
    for (UINT got = 1; r == FR_OK && got > 0;) {
        r = f_read(&g_file, g_check + 1, 3000, &got);
        for (UINT k = 0; k < got; ++k) {
            wrong += g_check[1 + k] != big_file_byte(total + k);
        }
        total += got;
    }
    f_close(&g_file);
    REPORT("read back %d, %lu bytes, %lu wrong", int(r), (unsigned long)total,
           (unsigned long)wrong);
    REPORT("unmount %d %d", int(f_mount(nullptr, paths[0], 0)), int(f_mount(nullptr, paths[1], 0)));
}

alignas(4) uint8_t g_large[128 * kBlock];

// Byte 3 is in MiB, 2048 blocks each: 4 MiB at 8 blocks per call makes 1024 calls. A remainder is
// dropped, so 1 MiB at 3 blocks makes 682 calls. Blocks per call must be 1 to 128: 0 would divide
// by zero, and more would overrun g_large.
void throughput() {
    const uint32_t blocks = parameter(1);
    const bool write = parameter(2) != 0;
    const uint32_t calls = uint32_t(parameter(3)) * 2048 / blocks;
    const uint32_t start = mavo_hal_cpu_get_cycle_count();
    MavoHalSdError e = MavoHalSdErrorNone;
    for (uint32_t i = 0; i < calls && e == MavoHalSdErrorNone; ++i) {
        const uint32_t at = 1000 + i * blocks;
        e = write ? mavo_hal_sdmmc_write_blocks(g_large, at, blocks, kTimeoutMs)
                  : mavo_hal_sdmmc_read_blocks(g_large, at, blocks, kTimeoutMs);
    }
    // Unsigned subtraction stays right across one wrap of the counter, provided the run takes
    // fewer than 2^32 cycles.
    const uint32_t cycles = mavo_hal_cpu_get_cycle_count() - start;
    REPORT("throughput %d: %lu bytes in %lu us", int(e), (unsigned long)(calls * blocks * kBlock),
           (unsigned long)(cycles / mavo_hal_cpu_get_cycles_per_us()));
}

void slow_write() {
    fill(g_buffer, 1, 9);
    // A timeout of 50 ms instead of the usual 10 s, so that a card slow to finish can exceed it.
    const MavoHalSdError e = mavo_hal_sdmmc_write_blocks(g_buffer, 10, 1, 50);
    REPORT("write %d alive %d", int(e), int(mavo_hal_sd_alive()));
}

// The glue is asked before and after the card comes up, so this scenario calls bring_up itself, in
// the middle. Only one drive is linked, which leaves drive 1 for the unlinked read.
void disk_glue() {
    char path[4];
    sd_disk_link(&sd_fatfs_driver, path);
    LBA_t sectors = 0;
    REPORT("before: status %d ioctl %d", int(disk_status(0)),
           int(disk_ioctl(0, GET_SECTOR_COUNT, &sectors)));
    bring_up();
    WORD sector_size = 0;
    DWORD block_size = 0;
    // These calls fill variables that the report prints. They stand apart because the order in
    // which a call's arguments are evaluated is unspecified.
    const int count = int(disk_ioctl(0, GET_SECTOR_COUNT, &sectors));
    const int size = int(disk_ioctl(0, GET_SECTOR_SIZE, &sector_size));
    const int erase = int(disk_ioctl(0, GET_BLOCK_SIZE, &block_size));
    REPORT("after: init %d status %d sync %d trim %d", int(disk_initialize(0)), int(disk_status(0)),
           int(disk_ioctl(0, CTRL_SYNC, nullptr)), int(disk_ioctl(0, CTRL_TRIM, nullptr)));
    REPORT("sectors %d %lu size %d %u erase %d %lu", count, (unsigned long)sectors, size,
           unsigned(sector_size), erase, (unsigned long)block_size);
    const int read = int(disk_read(0, g_buffer, 2, 3));
    const uint32_t wrong = differences(g_buffer, 2, 3);
    const int unlinked = int(disk_read(1, g_buffer, 0, 1));
    REPORT("read %d, %lu bytes differ; unlinked drive %d", read, (unsigned long)wrong, unlinked);
    // Sectors count from 0, so the count itself is the first one past the end.
    REPORT("past the end %d", int(disk_read(0, g_buffer, sectors, 1)));
}

void run(SdmmcScenario s) {
    switch (s) {
    case SdmmcScenario::Idle:
        break;
    case SdmmcScenario::BringUp:
        // The result is ignored on purpose: without a card, report_info logs the error instead.
        bring_up();
        report_info();
        break;
    case SdmmcScenario::Reads:
        if (bring_up()) {
            reads();
        }
        break;
    case SdmmcScenario::LastBlock:
        if (bring_up()) {
            last_block();
        }
        break;
    case SdmmcScenario::Writes:
        if (bring_up()) {
            writes();
        }
        break;
    case SdmmcScenario::Translate:
        translate();
        break;
    case SdmmcScenario::TransferFault:
        if (bring_up()) {
            transfer_fault();
        }
        break;
    case SdmmcScenario::FatFiles:
        if (bring_up()) {
            fat_files();
        }
        break;
    case SdmmcScenario::DiskGlue:
        disk_glue();
        break;
    case SdmmcScenario::SlowWrite:
        if (bring_up()) {
            slow_write();
        }
        break;
    case SdmmcScenario::Throughput:
        if (bring_up()) {
            throughput();
        }
        break;
    }
}

int32_t runner(void*) {
    const SdmmcScenario s = scenario();
    run(s);
    // Logged even when bring_up failed, so it marks the end of the run and not success.
    REPORT("scenario %u done", unsigned(s));
    // The service stays alive, sleeping, and never reaches the return.
    for (;;) {
        mavo_delay_ms(1000);
    }
    return 0;
}

} // namespace

extern "C" {
// In C++ a const object at namespace scope has internal linkage; extern makes these tables visible
// to other translation units.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
// Must match the number of entries above, since an array's size does not travel with its symbol.
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
