// The scenarios of the graphics adapters' test image, chosen by the board's backup SRAM.
#pragma once

#include <cstdint>

enum class AddonsScenario : uint8_t {
    Fonts = 0,      // baked, card and missing fonts, references and the cache's eviction
    FileSystem = 1, // the storage driver: paths, seeks, the read cache, a missing file
    Render = 2,     // both displays with their themes, drawn by the renderer's thread
    LabelExtensions = 3,
    Images = 4,       // ".image" files from the card through the storage driver, decoded and drawn
    ThemeClasses = 5, // the themes' styles for view-module classes this image defines
};
