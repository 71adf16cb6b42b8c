// The device's serial log, split into its entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvik::testing {

struct LogEntry {
    uint32_t tick = 0;
    char level = ' '; // E, W, I, D, T
    std::string tag;
    std::string message; // continuation lines joined with "\r\n"
};

// Parses "<tick> ESC[..m[<L>][<tag>] ESC[0m<message>\r\n" entries; text between entries that
// is not an entry (a crash report) is kept as entries with level '?' and an empty tag.
std::vector<LogEntry> parse_log(const std::string& serial);

// "L Tag message" per entry, for readable expectations.
std::vector<std::string> summarize(const std::vector<LogEntry>& entries);

} // namespace morvik::testing
