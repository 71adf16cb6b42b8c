// Backup SRAM files with a non-volatile record, as a device would have kept it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "hal/nvm.h"
#include "stm32u5/memory_map.h"

namespace morvik::testing {

// The record of hal/nvm.h as flat words, for designated initialisers in tests.
struct NvmRecord {
    uint32_t magic = NVM_MAGIC;
    uint32_t version = NVM_LAYOUT_VERSION;
    uint32_t flags = 0;
    uint32_t boot_mode = 0;
    uint32_t fault_data = 0;
    uint32_t switch_pos = 0;
    uint32_t version_address = 0;
};

static_assert(sizeof(NvmRecord) == sizeof(NvmData));
static_assert(offsetof(NvmRecord, flags) == offsetof(NvmData, flags));
static_assert(offsetof(NvmRecord, fault_data) == offsetof(NvmData, fault_data));
static_assert(offsetof(NvmRecord, version_address) == offsetof(NvmData, version));

constexpr size_t kBackupSramSize = stm32u5::address::BackupSramSize;

// Writes backup-sram.bin with `record` at its start; `extra` bytes follow from offset 0x100
// (test images read their scenario there).
void write_nvm(const std::filesystem::path& board_dir, const NvmRecord& record,
               const std::vector<uint8_t>& extra = {});
NvmRecord read_nvm(const std::filesystem::path& board_dir);

} // namespace morvik::testing
