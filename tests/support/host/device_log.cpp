#include "device_log.h"

#include <regex>

namespace morvik::testing {

std::vector<LogEntry> parse_log(const std::string& serial) {
    static const std::regex header(R"(^(\d+) \x1b\[[0-9;]*m\[(.)\]\[([^\]]*)\] \x1b\[0m(.*)$)");
    std::vector<LogEntry> entries;
    size_t start = 0;
    while (start < serial.size()) {
        size_t end = serial.find("\r\n", start);
        const std::string line = serial.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? serial.size() : end + 2;
        std::smatch match;
        if (std::regex_match(line, match, header)) {
            entries.push_back(
                {uint32_t(std::stoul(match[1])), match[2].str()[0], match[3], match[4]});
        } else if (!entries.empty() && entries.back().level != '?' && line.starts_with('\t')) {
            entries.back().message += "\r\n" + line;
        } else if (!line.empty()) {
            entries.push_back({0, '?', "", line});
        }
    }
    return entries;
}

std::vector<std::string> summarize(const std::vector<LogEntry>& entries) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const LogEntry& e : entries) {
        lines.push_back(std::string(1, e.level) + " " + e.tag + " " + e.message);
    }
    return lines;
}

} // namespace morvik::testing
