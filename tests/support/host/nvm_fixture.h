// Backup SRAM files with a non-volatile record, as a device would have kept it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace morvik::testing {

struct NvmRecord {
    uint32_t magic = 0xB00B0005;
    uint32_t version = 2;
    uint32_t flags = 0;
    uint32_t boot_mode = 0;
    uint32_t fault_data = 0;
    uint32_t switch_pos = 0;
    uint32_t version_address = 0;
};

constexpr size_t kBackupSramSize = 2048;

// Writes backup-sram.bin with `record` at its start; `extra` bytes follow from offset 0x100
// (test images read their scenario there).
void write_nvm(const std::filesystem::path& board_dir, const NvmRecord& record,
               const std::vector<uint8_t>& extra = {});
NvmRecord read_nvm(const std::filesystem::path& board_dir);

} // namespace morvik::testing
