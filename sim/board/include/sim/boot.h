// Running boots: each boot runs in a process of its own, as a reset gives the device a fresh
// start; what survives a reset is in the board folder. The supervisor runs boots one after
// another until the run's end (a time limit, a number of boots, a halt).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "sim/board.h"

namespace sim {

struct BootOutcome {
    BootEnd end = BootEnd::BoardError;
    std::string detail;        // for a person: why it ended
    double device_seconds = 0; // device time this boot ran
};

// Runs one boot in a child process and waits for it. The options' output callbacks run in
// the child.
BootOutcome run_boot(const BoardOptions& options);

struct RunOptions {
    BoardOptions board;
    std::optional<uint32_t> boots; // stop after this many boots
    std::function<void(uint32_t boot_number, const BootOutcome&)> after_boot;
};

struct RunOutcome {
    BootOutcome last;
    uint32_t boots = 0;
    double device_seconds = 0;
    // The last boot's reset ended a successful update (sim/update_end.h); the summary says what
    // the device holds.
    bool update_completed = false;
    std::string summary;
};

// Boots again after every reset, until the time limit, the boot count, a halt or the end of
// an update ends it.
RunOutcome run(const RunOptions& options);

// Exit status of the command-line program for a run's outcome.
int exit_status(const RunOutcome& outcome);

} // namespace sim
