// What the storage tests share: card images, one boot of the test image, the log's lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "sim/parts/sd_card.h"
#include "storage_scenarios.h"

namespace storage_test {

// Runs a shell command; its exit status, with its output in `out`.
int run(const std::string& command, std::string* out = nullptr);
bool have(const std::string& program);
std::string card_tool();

// A card image of `size` (morvik-card's notation, "300M") in the device's layout.
void create_card(const std::filesystem::path& image, const std::string& size);
// A card image whose first partition has `first_sectors` and the second the rest, both exFAT.
void create_card_with(const std::filesystem::path& image, uint64_t bytes, uint64_t first_sectors);
// The cluster-heap bytes of the card's first volume.
uint64_t first_volume_bytes(const std::filesystem::path& image);

struct Boot {
    morvik::testing::BootRun run;
    std::vector<std::string> reports;       // the lines under "Test"
    std::vector<std::string> storage_lines; // "Storage", "StorageExt", "StorageProcessing"
    size_t data_transfers = 0;              // the card controller's data transfers
    size_t commands = 0;                    // and its commands
    std::string image() const;
};

// Boots `s` with a card image already in `board_dir` (none: no card in the slot).
Boot boot(StorageScenario s, const std::filesystem::path& board_dir,
          sim::parts::SdCardType card = sim::parts::SdCardType::Sdhc, double seconds = 6,
          sim::parts::SdCardFaults faults = {});

// `checker` (fsck.exfat -n, fsck.fat -n) on partition `index` (1 or 2), copied out of the
// image.
int fsck_partition(const std::filesystem::path& image, int index, std::string* out,
                   const std::string& checker = "fsck.exfat -n");

} // namespace storage_test
