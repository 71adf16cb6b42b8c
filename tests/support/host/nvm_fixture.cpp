#include "nvm_fixture.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace morvik::testing {

namespace {
constexpr size_t kExtraOffset = 0x100;
}

void write_nvm(const std::filesystem::path& board_dir, const NvmRecord& record,
               const std::vector<uint8_t>& extra) {
    std::vector<uint8_t> bytes(kBackupSramSize, 0);
    memcpy(bytes.data(), &record, sizeof record);
    if (kExtraOffset + extra.size() > bytes.size()) {
        throw std::invalid_argument("too many extra bytes for backup SRAM");
    }
    std::copy(extra.begin(), extra.end(), bytes.begin() + kExtraOffset);
    std::ofstream(board_dir / "backup-sram.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

NvmRecord read_nvm(const std::filesystem::path& board_dir) {
    NvmRecord record;
    std::ifstream in(board_dir / "backup-sram.bin", std::ios::binary);
    in.read(reinterpret_cast<char*>(&record), sizeof record);
    if (!in) {
        throw std::runtime_error("no backup SRAM file in " + board_dir.string());
    }
    return record;
}

} // namespace morvik::testing
