// The files of an update package, built from the firmware, the co-processor images, the
// resources folder and the updater stage, and written into a folder that stands for the card's
// /ext or straight onto a card image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace package {

struct Inputs {
    std::string firmware;          // the main firmware, a raw binary
    uint32_t address = 0x08000000; // where it belongs
    std::string sil_fw;            // co-processor firmware image
    std::string sil_radio_fw;      // co-processor radio stack image
    std::string resources;         // folder whose tree goes onto the card
    std::string stage;             // the updater stage file
    uint32_t target = 7;           // hardware target
    uint32_t flash_kib = 2048;     // size of the device's internal flash
    std::string name = "f7-1";     // the package folder's name under /ext/update
    std::string timestamp = "0";   // the resource manifest's timestamp line
};

struct File {
    std::string path; // on the card, starting with "/ext/"
    std::vector<uint8_t> bytes;
};

// Every file of the package, or false with `error` saying what is wrong with the inputs.
bool build(const Inputs& inputs, std::vector<File>& files, std::string& error);
// Writes the files under `folder` (standing for /ext), creating folders as needed.
bool write_folder(const std::string& folder, const std::vector<File>& files, std::string& error);
// Writes the files onto the /ext partition of a card image made by morvik-card.
bool write_card(const std::string& image, const std::vector<File>& files, std::string& error);

// A ustar archive of the tree under `root` (folders first, then files, by name), with `extra`
// files added at the archive's top; false with `error` for names that do not fit.
bool tar_tree(const std::string& root, const std::vector<File>& extra, std::vector<uint8_t>& tar,
              std::string& error);

} // namespace package
