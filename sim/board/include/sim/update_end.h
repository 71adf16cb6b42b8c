// The end of an update on the board. The device boots its updater while an update is staged on
// the card (the update session file "/ext/.update_session.json"); the updater deletes that
// file when the update succeeded and resets the device, which then starts its new main
// firmware. The board runs only the updater, so a run ends there, with a summary of what the
// device now holds.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

inline constexpr const char* kUpdateSessionFile = "/ext/.update_session.json";

// Whether the card image holds the update session file; false for a missing or unreadable
// card.
bool card_holds_update_session(const std::filesystem::path& card_image);

// What flash (the programmed part), the co-processor's slots and the card's /ext partition
// hold: sizes and CRC-32s, one line each.
std::string device_summary(const std::filesystem::path& board_dir,
                           const std::filesystem::path& card_image);

} // namespace sim
