// Boots a test image on the simulated board and collects what it did.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot.h"
#include "sim/serial_lines.h"

namespace morvik::testing {

struct BootRun {
    sim::RunOutcome outcome;
    std::string serial;      // the device's log bytes
    std::string semihost;    // the test image's report
    std::string board_log;   // the board's own lines (driver faults, broken chip rules)
    std::string time_report; // the device time per task of every boot, when asked for
    std::filesystem::path board_dir;

    // The semihosting report split into lines.
    std::vector<std::string> lines() const;
    // The first report line that starts with `prefix`, without it; empty when there is none.
    std::optional<std::string> line_after(const std::string& prefix) const;
    sim::BootEnd end() const { return outcome.last.end; }
};

struct BootSetup {
    // A device that ran before: its backup domain (clock on the LSE), option bytes and factory
    // data come from one earlier run of the updater image, so a boot needs neither the
    // crystal's start-up nor the first boot's option-byte reset. Files already in the board
    // folder are kept.
    bool powered = true;
    double time_limit_s = 10;          // device seconds
    std::optional<uint32_t> boots = 1; // boots to run
    bool debugger = false;
    bool real_time = false;          // device time paced to the wall clock (peers on wall time)
    bool count_computation = true;   // the image's computation costs device time
    bool time_report = false;        // collect the board's device-time report
    bool strict = false;             // a broken chip rule ends the boot
    std::filesystem::path board_dir; // empty: a fresh folder for this run
    std::function<void(sim::Board&)> configure;
    // The option values of the models and parts (the card in the slot, ...), faults among
    // them.
    sim::OptionValues values;
    // Where the serial ports lead (default: the log port USART6 into BootRun::serial).
    std::map<std::string, sim::SerialEndpoint> serial_lines;
    std::filesystem::path trace_file; // a logic trace of trace_lines (empty: every line)
    std::vector<std::string> trace_lines;
};

// The path of a built image by target name ("rtos_test" -> .../bin/rtos_test.image.so).
std::filesystem::path image_path(const std::string& name);

// A fresh, empty board folder that is removed when the test program ends.
std::filesystem::path fresh_board_dir();

BootRun boot(const std::string& image_name, const BootSetup& setup = {});

// The folder of the powered device's template (made on first use).
const std::filesystem::path& powered_template();

} // namespace morvik::testing
