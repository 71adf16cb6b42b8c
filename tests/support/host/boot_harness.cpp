#include "boot_harness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morvik::testing {

namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TemporaryFolders {
    std::vector<std::filesystem::path> made;
    ~TemporaryFolders() {
        std::error_code ignored;
        for (const auto& dir : made) {
            std::filesystem::remove_all(dir, ignored);
        }
    }
};
TemporaryFolders g_folders;

} // namespace

std::vector<std::string> BootRun::lines() const {
    std::vector<std::string> result;
    std::istringstream in(semihost);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

std::optional<std::string> BootRun::line_after(const std::string& prefix) const {
    for (const std::string& line : lines()) {
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
    }
    return std::nullopt;
}

std::filesystem::path image_path(const std::string& name) {
    return std::filesystem::path(MORVIK_BIN_DIR) / (name + ".image.so");
}

std::filesystem::path fresh_board_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvik-board-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    if (!made) {
        throw std::runtime_error("cannot make a board folder");
    }
    g_folders.made.emplace_back(made);
    return made;
}

namespace {

// Boots the updater image from a fresh device into `dir` until it runs steadily.
void make_powered_device(const std::filesystem::path& dir) {
    BootSetup setup;
    setup.powered = false;
    setup.board_dir = dir;
    setup.boots.reset();
    setup.time_limit_s = 4; // the crystal's start-up, the option-byte reset, a full boot
    const BootRun run = boot("morvik-updater", setup);
    if (run.end() != sim::BootEnd::TimeLimit) {
        throw std::runtime_error("the powered device template did not come up: " +
                                 run.outcome.last.detail + "\n" + run.serial);
    }
}

} // namespace

// Shared by every test process of the build (CTest runs each test in a process of its own),
// made again when the updater image is newer than it.
const std::filesystem::path& powered_template() {
    static const std::filesystem::path dir = [] {
        namespace fs = std::filesystem;
        fs::path folder = fs::path(MORVIK_BIN_DIR) / ".." / "test-powered-device";
        const fs::path image = image_path("morvik-updater");
        fs::create_directories(folder);
        const int lock = open((folder / ".lock").c_str(), O_CREAT | O_RDWR, 0644);
        flock(lock, LOCK_EX);
        const fs::path done = folder / ".done";
        if (!fs::exists(done) || fs::last_write_time(done) < fs::last_write_time(image)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.path().filename() != ".lock") {
                    fs::remove(entry.path());
                }
            }
            make_powered_device(folder);
            std::ofstream(done) << "made from " << image << "\n";
        }
        flock(lock, LOCK_UN);
        close(lock);
        return folder;
    }();
    return dir;
}

namespace {
void copy_powered_state(const std::filesystem::path& board_dir) {
    for (const char* name : {"backup-domain.bin", "option-bytes.bin", "otp.bin"}) {
        const auto source = powered_template() / name;
        const auto target = board_dir / name;
        if (std::filesystem::exists(source) && !std::filesystem::exists(target)) {
            std::filesystem::copy_file(source, target);
        }
    }
}
} // namespace

BootRun boot(const std::string& image_name, const BootSetup& setup) {
    BootRun run;
    run.board_dir = setup.board_dir.empty() ? fresh_board_dir() : setup.board_dir;
    if (setup.powered && std::filesystem::is_directory(run.board_dir)) {
        copy_powered_state(run.board_dir);
    }
    const auto serial_file = run.board_dir / ".serial.log";
    const auto semihost_file = run.board_dir / ".semihost.log";
    const auto board_log_file = run.board_dir / ".board.log";
    const auto time_report_file = run.board_dir / ".time-report.txt";
    std::filesystem::remove(time_report_file);
    std::filesystem::remove(serial_file);
    std::filesystem::remove(board_log_file);
    std::filesystem::remove(semihost_file);

    sim::RunOptions options;
    options.boots = setup.boots;
    options.board.board_dir = run.board_dir;
    options.board.image = image_path(image_name);
    options.board.time_limit_s = setup.time_limit_s;
    options.board.debugger = setup.debugger;
    options.board.real_time = setup.real_time;
    options.board.configure = setup.configure;
    options.board.count_computation = setup.count_computation;
    options.board.strict = setup.strict;
    if (setup.time_report) {
        options.board.time_report = [time_report_file](const std::string& table) {
            std::ofstream(time_report_file, std::ios::app) << table;
        };
    }
    options.board.values = setup.values;
    options.board.serial_lines = setup.serial_lines;
    options.board.trace_file = setup.trace_file;
    options.board.trace_lines = setup.trace_lines;
    // The boot runs in a child process: it appends to files the parent reads afterwards.
    options.board.serial_out = [serial_file](const uint8_t* data, size_t size) {
        std::ofstream(serial_file, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    };
    options.board.semihost_out = [semihost_file](const char* data, size_t size) {
        std::ofstream(semihost_file, std::ios::binary | std::ios::app)
            .write(data, std::streamsize(size));
    };
    options.board.board_log = [board_log_file](const std::string& line) {
        std::ofstream(board_log_file, std::ios::app) << line << "\n";
    };
    run.outcome = sim::run(options);
    run.serial = read_all(serial_file);
    run.semihost = read_all(semihost_file);
    run.board_log = read_all(board_log_file);
    run.time_report = read_all(time_report_file);
    return run;
}

} // namespace morvik::testing
