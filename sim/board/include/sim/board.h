// The simulated board: the core, the bus, memory, the chip and board models, the persistent
// state of one board folder, and the link table handed to the image.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board_option.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/computation.h"
#include "sim/cpu.h"
#include "sim/device_time.h"
#include "sim/memory.h"
#include "sim/models/chip.h"
#include "sim/register_block.h"
#include "sim/serial_lines.h"
#include "stm32u5/board_api.h"

namespace sim {

// How one boot ended.
enum class BootEnd {
    Reset,      // the device reset itself
    TimeLimit,  // the run's device-time limit was reached
    Halted,     // stopped for a debugger (crash halt, breakpoint)
    Asleep,     // waits for an interrupt that can never come
    BoardError, // the board itself failed (a model error, an image that would not load)
    Refused,    // the board folder or an option was refused before the image started
    PowerOff,   // the device switched its own power off (the charger's ship or shutdown mode)
    PowerLoss,  // the power was cut (--power-cut); the next boot starts as after power-on
};
const char* to_string(BootEnd end);

struct BoardOptions {
    std::filesystem::path board_dir;    // persistent state; must exist and be writable
    std::filesystem::path image;        // the image's shared library
    std::optional<double> time_limit_s; // device seconds for the whole run
    bool real_time = false;             // pace device time to the wall clock
    bool debugger = false;              // a debugger is attached (DHCSR.C_DEBUGEN)
    uint32_t flash_kib = 2048;
    // The option values of the chip's models and the board's parts (what is fitted, factory
    // data, injected faults), each in the struct its model or part declares.
    OptionValues values;
    // Where the device's log bytes go (the serial log). Called on the board's thread.
    std::function<void(const uint8_t* data, size_t size)> serial_out;
    // A chip rule the image breaks ends the boot (board error, the rule in words) instead of
    // being reported once.
    bool strict = false;
    // Where the board's own lines go (reports of driver faults and broken chip rules the
    // models saw); default: standard error.
    std::function<void(const std::string& line)> board_log;
    // Where each serial port leads, by port name ("usart1" .. "usart6"); a port not named
    // here is left unconnected, except USART6, the log port, which goes to serial_out.
    std::map<std::string, SerialEndpoint> serial_lines;
    // A logic trace of the named lines ("usart6.tx", "i2c1.sda", ...; empty: all of them),
    // written as a VCD file when the boot ends; boot N > 1 writes FILE.N.
    std::filesystem::path trace_file;
    std::vector<std::string> trace_lines;
    uint32_t boot_number = 1;
    // Where semihosting text goes.
    std::function<void(const char* data, size_t size)> semihost_out;
    // Extra set-up after the models are built and before the image starts (tests).
    std::function<void(class Board&)> configure;
    // Computation of the image costs device time (off: only bus accesses, explicitly spent
    // cycles and waits move time).
    bool count_computation = true;
    // Called at the end of the boot with a table of the device time each task spent
    // computing, on the bus and waiting (none when not set).
    std::function<void(const std::string& table)> time_report;
    // Device seconds already used by earlier boots of this run.
    double elapsed_before_s = 0;
};

// What survives a system reset, kept as files in the board folder.
class BoardFolder {
  public:
    // Checks the folder (exists, is a folder, writable) and every state file present
    // (size and header). Throws BoardFolder::Refused with a message for a person.
    explicit BoardFolder(std::filesystem::path dir);

    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

    // Reads a state file of exactly `size` bytes into `into`; a missing file leaves `into`
    // as it is (fresh device). A file of another size is refused.
    bool load_exact(const std::string& name, std::span<uint8_t> into) const;
    // Writes atomically (temporary file, then rename).
    void save(const std::string& name, std::span<const uint8_t> data) const;

    // Refuses a file of the wrong size (called for every known state file at start).
    void check_size(const std::string& name, uint64_t size) const;

  private:
    std::filesystem::path dir_;
};

class Board {
  public:
    explicit Board(BoardOptions options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads the image and runs it from its reset entry. Never returns: the boot ends
    // through end_boot(), which saves the persistent state and ends the boot process.
    [[noreturn]] void boot();
    [[noreturn]] void end_boot(BootEnd end, const std::string& detail);

    Clock& clock() { return clock_; }
    Bus& bus() { return bus_; }
    Cpu& cpu() { return cpu_; }
    Computation& computation() { return computation_; }
    Memory& memory() { return memory_; }
    const BoardOptions& options() const { return options_; }
    BoardFolder& folder() { return folder_; }

    // The chip's models, and the option values they read while the board runs (a copy of
    // BoardOptions::values that a test may change from BoardOptions::configure).
    Chip& chip() { return chip_; }
    // The model of block `name` of the chip description ("USART1"), found at the row's base:
    // a model needs no field in Chip to be reached. A model error when it is not a `Model`.
    template <typename Model>
    Model& model(std::string_view name) {
        auto* found = dynamic_cast<Model*>(model_at(name));
        if (!found) {
            throw ModelError("no " + std::string(name) + " model of that kind on the board");
        }
        return *found;
    }
    OptionValues& option_values() { return options_.values; }

    // A model owned by the board (attach it to the bus to make it reachable).
    template <typename Model, typename... Args>
    Model& add_model(Args&&... args) {
        auto model = std::make_unique<Model>(std::forward<Args>(args)...);
        Model& ref = *model;
        models_.push_back(std::move(model));
        return ref;
    }
    // Anything else the board keeps for the boot (a part, the factory data).
    template <typename Thing, typename... Args>
    Thing& keep(Args&&... args) {
        auto thing = std::make_shared<Thing>(std::forward<Args>(args)...);
        kept_.push_back(thing);
        return *thing;
    }
    // Persistent state: `save` runs when the boot ends, in registration order.
    void on_boot_end(std::function<void()> save) { savers_.push_back(std::move(save)); }

    // Memory the image may store to only while `refusal` returns null (backup SRAM needs PWR
    // DBP and its clock): otherwise the image's view is read-only, and a store breaks a chip
    // rule that names `what` and the refusal. The store then goes through, as the image
    // behaves on a board that does not stop it (in strict mode the boot ends instead).
    void guard_memory(const std::string& region, std::string what,
                      std::function<const char*()> refusal);
    // Protects or opens each guarded region as its refusal says now.
    void update_memory_guards();
    // For the memory fault handler: true when the fault was a store to guarded memory and the
    // image may go on.
    bool guarded_store(uintptr_t address);

    // A line of the board's own log.
    void log(const std::string& line);

    // The device's log bytes (from the trace port, and from the port connected to the log).
    void serial_bytes(const uint8_t* data, size_t size);

    // The kernel port's task contexts (see the board table): their names, and the guard
    // regions below their host stacks.
    uint32_t enter_context(const char* name, const void* guard, size_t guard_bytes);
    void leave_context(const void* guard);
    void switch_context(uint32_t number);
    // The name of the task whose host-stack guard holds `address`, or null.
    const std::string* stack_overrun_at(uintptr_t address) const;
    // `switched` runs after each switch with the name of the context that runs now (tests
    // follow per-task state with it, such as the MPU's stack guard).
    void on_context_switch(std::function<void(const std::string& name)> switched) {
        switch_observers_.push_back(std::move(switched));
    }
    // The name of the context the core runs ("start-up" before the first task).
    const std::string& context_name() const { return context_names_[context_]; }
    // Device time so far per task: computation, bus, waiting; exceptions on a line of their
    // own.
    std::string device_time_report() const;

    const MorvikBoardApi& api() const { return api_; }
    static Board& current();

  private:
    Peripheral* model_at(std::string_view name);
    void build_memory();
    void load_memory(const std::string& file, const std::string& region);
    void install_api();
    void adopt_image_data();
    void on_time(Cycles now, TimeUse use);
    void account(Cycles now, TimeUse use);
    void check_time_limit(Cycles now);

    BoardOptions options_;
    BoardFolder folder_;
    Clock clock_;
    Bus bus_;
    Cpu cpu_;
    Computation computation_;
    Memory memory_;
    std::vector<std::unique_ptr<Peripheral>> models_;
    std::vector<std::shared_ptr<void>> kept_;
    Chip chip_;
    std::vector<std::function<void()>> savers_;
    MorvikBoardApi api_{};
    uint64_t time_limit_ns_ = 0; // 0: none
    Cycles limit_check_at_ = 0;
    uint32_t limit_check_hz_ = 0;

    struct StackGuard {
        uintptr_t low;
        size_t bytes;
        uint32_t number;
    };
    std::vector<std::string> context_names_{"start-up"};
    std::vector<StackGuard> guards_;
    std::vector<std::function<void(const std::string&)>> switch_observers_;
    struct MemoryGuard {
        Memory::Region* region;
        std::string what;
        std::function<const char*()> refusal;
    };
    std::vector<MemoryGuard> memory_guards_;
    uint32_t context_ = 0;
    // Row 0 for exceptions, then one per context.
    DeviceTimeLedger time_by_context_;
    Cycles accounted_until_ = 0;
    bool ending_ = false;
    BootEnd ending_as_ = BootEnd::BoardError;

  public:
    // How the boot is ending, for savers that care (valid once end_boot has begun).
    BootEnd ending_as() const { return ending_as_; }
};

// The options of the board's models and parts, for the command line.
std::vector<BoardOption> board_options();

inline Chip& chip(Board& board) {
    return board.chip();
}
inline OptionValues& option_values(Board& board) {
    return board.option_values();
}

} // namespace sim
