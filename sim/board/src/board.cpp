#include "sim/board.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "boot_channel.h"
#include "sim/power_cut.h"
#include "stm32u5/chip.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/scb.h"
#include "wiring.h"

namespace sim {

namespace {

Board* g_board = nullptr;

constexpr const char* kFlashFile = "flash.bin";
constexpr const char* kBackupSramFile = "backup-sram.bin";

BootEnd end_for(CoreStop stop) {
    switch (stop) {
    case CoreStop::Reset:
        return BootEnd::Reset;
    case CoreStop::Halted:
    case CoreStop::Breakpoint:
        return BootEnd::Halted;
    case CoreStop::Asleep:
        return BootEnd::Asleep;
    case CoreStop::Lockup:
        return BootEnd::Halted;
    }
    return BootEnd::BoardError;
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// --- The table handed to the image ------------------------------------------------------

// Every entry of the table runs the board's side under this guard. Model code runs only
// beneath these calls, on whichever host thread the image calls from (a kernel task's, an
// interrupt's), and nothing in the image may unwind: a model error ends the boot here, as a
// board error with its message. A bus access that no model answers becomes the core's bus
// fault.
//
// Every call first spends the computation the image counted since its last call, so that the
// access happens at its device time, and arms the meter again when it returns.
//
// Calls that read the core's registers or set its masks neither read the time nor reach a
// model, so they leave the computation counted so far unspent (Settle::Later) until the next
// call that does: the meter already stops the image where the next event falls due, so no
// event is late for it, and a handler taken on the way spends it before its own first access.
enum class Settle { Now, Later };

template <Settle settle = Settle::Now, typename Action>
auto guarded(Action action) -> decltype(action(Board::current())) {
    Board& b = Board::current();
    struct Rearm {
        Computation* computation;
        ~Rearm() {
            if (computation) {
                computation->arm();
            }
        }
    } rearm{settle == Settle::Now ? &b.computation() : nullptr};
    try {
        if constexpr (settle == Settle::Now) {
            b.computation().charge();
        }
        return action(b);
    } catch (const BusError& error) {
        b.cpu().raise_fault(exception::BusFault, {.cfsr_bits = stm32u5::scb::cfsr::PRECISERR |
                                                               stm32u5::scb::cfsr::BFARVALID,
                                                  .address_valid = true,
                                                  .address = error.address});
    } catch (const std::exception& error) {
        b.end_boot(BootEnd::BoardError, std::string("model error: ") + error.what());
    }
}

uint32_t api_read(uint32_t address, uint32_t size) {
    return guarded([&](Board& b) { return b.bus().read(address, size); });
}
void api_write(uint32_t address, uint32_t value, uint32_t size) {
    guarded([&](Board& b) { b.bus().write(address, value, size); });
}
uint32_t api_get_core_register(MorvikCoreRegister reg) {
    return guarded<Settle::Later>([&](Board& b) { return b.cpu().get_core_register(reg); });
}
void api_set_core_register(MorvikCoreRegister reg, uint32_t value) {
    guarded<Settle::Later>([&](Board& b) { b.cpu().set_core_register(reg, value); });
}
void api_wait_for_interrupt() {
    guarded([](Board& b) { b.cpu().wait_for_interrupt(); });
}
void api_breakpoint(uint32_t immediate) {
    guarded([&](Board& b) { b.cpu().breakpoint(immediate); });
}
void api_spend_cycles(uint32_t cycles) {
    guarded([&](Board& b) { b.cpu().spend_cycles(cycles); });
}
void api_exception_return() {
    guarded([](Board& b) { b.cpu().exception_return(); });
}
void api_set_vector_table(const MorvikVector* table, uint32_t count) {
    guarded([&](Board& b) { b.cpu().set_vector_table(table, count); });
}
uint32_t api_enter_context(const char* name, const void* guard, size_t guard_bytes) {
    return guarded([&](Board& b) { return b.enter_context(name, guard, guard_bytes); });
}
void api_leave_context(const void* guard) {
    guarded([&](Board& b) { b.leave_context(guard); });
}
void api_switch_context(uint32_t number) {
    guarded([&](Board& b) { b.switch_context(number); });
}
void api_computation_due() {
    guarded([](Board&) {});
}
void api_semihost_write(const char* data, size_t size) {
    guarded([&](Board& b) {
        if (b.options().semihost_out) {
            b.options().semihost_out(data, size);
        }
    });
}

// --- Memory faults of the image -------------------------------------------------------------

// A store or load of the image at a device address that has no memory behind it (or that the
// image may not write) arrives as SIGSEGV. It becomes the core's fault, as the MPU or the bus
// would raise it: the null region is guarded by the MPU (memory management fault), the rest
// is a precise bus fault.
void on_memory_fault(int, siginfo_t* info, void*) {
    static volatile sig_atomic_t in_fault = 0;
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (g_board && !in_fault && g_board->guarded_store(address)) {
        return; // the store goes through once the handler returns
    }
    if (g_board && !in_fault) {
        if (const std::string* task = g_board->stack_overrun_at(address)) {
            in_fault = 1;
            const std::string text = "task \"" + *task + "\" overran its host stack";
            const std::string line = "\r\nboard: " + text + "\r\n";
            (void)!write(STDERR_FILENO, line.data(), line.size());
            g_board->end_boot(BootEnd::BoardError, text);
        }
    }
    if (!g_board || address > 0xFFFFFFFFu || in_fault) {
        const char text[] = "\r\nboard: the image crashed the host process (memory fault)\r\n";
        (void)!write(STDERR_FILENO, text, sizeof text - 1);
        if (g_board && !in_fault) {
            in_fault = 1;
            g_board->end_boot(BootEnd::BoardError,
                              "host memory fault at " + hex(uint32_t(address)));
        }
        _exit(70);
    }
    in_fault = 1;
    const uint32_t device_address = uint32_t(address);
    // Unblock SIGSEGV: the handler never returns, and a later fault must arrive again.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    Cpu& cpu = g_board->cpu();
    if (device_address < stm32u5::address::NullGuardSize) {
        cpu.raise_fault(exception::MemManage,
                        {.cfsr_bits = stm32u5::scb::cfsr::DACCVIOL | stm32u5::scb::cfsr::MMARVALID,
                         .address_valid = true,
                         .address = device_address});
    }
    cpu.raise_fault(exception::BusFault,
                    {.cfsr_bits = stm32u5::scb::cfsr::PRECISERR | stm32u5::scb::cfsr::BFARVALID,
                     .address_valid = true,
                     .address = device_address});
}

// The handler runs on a stack of its own: a task that overran its host stack has none left.
void install_fault_handler() {
    constexpr size_t kSignalStackBytes = 1u << 20;
    void* memory = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory != MAP_FAILED) {
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = kSignalStackBytes;
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = on_memory_fault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

} // namespace

const char* to_string(BootEnd end) {
    switch (end) {
    case BootEnd::Reset:
        return "reset";
    case BootEnd::TimeLimit:
        return "time limit";
    case BootEnd::Halted:
        return "halted";
    case BootEnd::Asleep:
        return "asleep";
    case BootEnd::BoardError:
        return "board error";
    case BootEnd::Refused:
        return "refused";
    case BootEnd::PowerOff:
        return "power off";
    case BootEnd::PowerLoss:
        return "power loss";
    }
    return "?";
}

// --- Board folder ---------------------------------------------------------------------------

BoardFolder::BoardFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (dir_.empty()) {
        throw Refused("no board folder given");
    }
    if (!fs::exists(dir_, error)) {
        throw Refused("board folder " + dir_.string() + " does not exist");
    }
    if (!fs::is_directory(dir_, error)) {
        throw Refused("board folder " + dir_.string() + " is not a folder");
    }
    if (access(dir_.c_str(), W_OK | X_OK) != 0) {
        throw Refused("board folder " + dir_.string() + " is not writable");
    }
}

void BoardFolder::check_size(const std::string& name, uint64_t size) const {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path path = file(name);
    if (!fs::exists(path, error)) {
        return;
    }
    if (!fs::is_regular_file(path, error)) {
        throw Refused("state file " + path.string() + " is not a regular file");
    }
    const uint64_t actual = fs::file_size(path, error);
    if (error || actual != size) {
        throw Refused("state file " + path.string() + " is damaged: " + std::to_string(actual) +
                      " bytes where " + std::to_string(size) + " belong (move it away to start " +
                      "that part of the device fresh)");
    }
}

bool BoardFolder::load_exact(const std::string& name, std::span<uint8_t> into) const {
    check_size(name, into.size());
    FILE* f = fopen(file(name).c_str(), "rb");
    if (!f) {
        return false;
    }
    const size_t got = fread(into.data(), 1, into.size(), f);
    fclose(f);
    if (got != into.size()) {
        throw Refused("state file " + file(name).string() + " could not be read whole");
    }
    return true;
}

void BoardFolder::save(const std::string& name, std::span<const uint8_t> data) const {
    const std::filesystem::path target = file(name);
    const std::filesystem::path temporary = file("." + name + ".new");
    FILE* f = fopen(temporary.c_str(), "wb");
    bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = f && fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    if (f) {
        fclose(f);
    }
    if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
        throw std::runtime_error("cannot save state file " + target.string() + ": " +
                                 strerror(errno));
    }
}

// --- Board ----------------------------------------------------------------------------------

Board& Board::current() {
    return *g_board;
}

Board::Board(BoardOptions options)
    : options_(std::move(options)), folder_(options_.board_dir), bus_(clock_), cpu_(clock_, bus_),
      computation_(clock_, cpu_) {
    g_board = this;
    computation_.set_enabled(options_.count_computation);
    if (options_.time_limit_s) {
        const double left = *options_.time_limit_s - options_.elapsed_before_s;
        time_limit_ns_ = left <= 0 ? 1 : uint64_t(left * 1e9);
    }
    cpu_.attach_system_peripherals();
    cpu_.attach_debugger(options_.debugger);
    cpu_.set_stop_handler(
        [this](CoreStop why, const std::string& detail) { end_boot(end_for(why), detail); });
    clock_.set_on_advance([this](Cycles now, TimeUse use) { on_time(now, use); });
    bus_.reports().set_sink([this](const std::string& line) { log(line); });
    bus_.reports().set_strict(options_.strict);
    build_memory();
    wire_board(*this);
    connect_serial_lines(*this);
    if (options_.configure) {
        options_.configure(*this);
    }
    arm_power_cut(*this);
    install_api();
}

Board::~Board() {
    g_board = nullptr;
}

void Board::build_memory() {
    namespace address = stm32u5::address;
    memory_.map("sram", address::Sram, address::SramSize, true);
    memory_.map("flash", address::Flash, options_.flash_kib * 1024, false, 0xFF);
    memory_.map("otp", address::OtpArea, address::OtpAreaSize, false, 0xFF);
    memory_.map("backup_sram", address::BackupSram, address::BackupSramSize, true);
    load_memory(kFlashFile, "flash");
    load_memory(kBackupSramFile, "backup_sram");
}

void Board::load_memory(const std::string& file, const std::string& region) {
    folder_.load_exact(file, memory_.bytes(region));
    on_boot_end([this, file, region] { folder_.save(file, memory_.bytes(region)); });
}

void Board::install_api() {
    api_.version = MORVIK_BOARD_API_VERSION;
    api_.read = api_read;
    api_.write = api_write;
    api_.get_core_register = api_get_core_register;
    api_.set_core_register = api_set_core_register;
    api_.wait_for_interrupt = api_wait_for_interrupt;
    api_.breakpoint = api_breakpoint;
    api_.spend_cycles = api_spend_cycles;
    api_.exception_return = api_exception_return;
    api_.set_vector_table = api_set_vector_table;
    api_.semihost_write = api_semihost_write;
    api_.enter_context = api_enter_context;
    api_.leave_context = api_leave_context;
    api_.switch_context = api_switch_context;
    api_.meter = &computation_.meter();
    api_.computation_due = api_computation_due;
}

// --- Task contexts ----------------------------------------------------------------------------

uint32_t Board::enter_context(const char* name, const void* guard, size_t guard_bytes) {
    const std::string task = name != nullptr ? name : "";
    auto known = std::find(context_names_.begin(), context_names_.end(), task);
    const auto number = uint32_t(known - context_names_.begin());
    if (known == context_names_.end()) {
        context_names_.push_back(task);
    }
    guards_.push_back({reinterpret_cast<uintptr_t>(guard), guard_bytes, number});
    return number;
}

void Board::leave_context(const void* guard) {
    std::erase_if(guards_, [guard](const StackGuard& g) {
        return g.low == reinterpret_cast<uintptr_t>(guard);
    });
}

void Board::switch_context(uint32_t number) {
    if (number >= context_names_.size()) {
        throw std::logic_error("switch to unknown context " + std::to_string(number));
    }
    context_ = number;
    for (auto& switched : switch_observers_) {
        switched(context_names_[number]);
    }
}

// --- Device time per task ---------------------------------------------------------------------

// Time that passed since the last step goes to the task that runs, or to the exceptions when
// a handler runs.
void Board::account(Cycles now, TimeUse use) {
    const size_t row = cpu_.ipsr() != 0 ? 0 : context_ + 1;
    time_by_context_.add(row, use, now - accounted_until_, clock_.core_hz());
    accounted_until_ = now;
}

std::string Board::device_time_report() const {
    auto millis = [](uint64_t ns) {
        char text[32];
        snprintf(text, sizeof text, "%12.3f", double(ns) / 1e6);
        return std::string(text);
    };
    std::string report = "device time per task, ms      computation          bus      waiting\n";
    DeviceTimeLedger::Uses total{};
    auto line = [&](const std::string& name, const DeviceTimeLedger::Uses& used) {
        char head[40];
        snprintf(head, sizeof head, "  %-24.24s", name.c_str());
        report += head + millis(used[0]) + " " + millis(used[1]) + " " + millis(used[2]) + "\n";
    };
    auto rows = time_by_context_.nanoseconds();
    rows.resize(context_names_.size() + 1);
    for (size_t row = 0; row < rows.size(); ++row) {
        const auto& used = rows[row];
        for (size_t i = 0; i < total.size(); ++i) {
            total[i] += used[i];
        }
        line(row == 0 ? "(exceptions)" : context_names_[row - 1], used);
    }
    line("total", total);
    return report;
}

const std::string* Board::stack_overrun_at(uintptr_t address) const {
    for (const StackGuard& guard : guards_) {
        if (address >= guard.low && address - guard.low < guard.bytes) {
            return &context_names_[guard.number];
        }
    }
    return nullptr;
}

Peripheral* Board::model_at(std::string_view name) {
    const stm32u5::chip::Peripheral* row = stm32u5::chip::peripheral(name);
    return row ? bus_.find(row->base) : nullptr;
}

void Board::guard_memory(const std::string& region, std::string what,
                         std::function<const char*()> refusal) {
    Memory::Region* r = memory_.find(region);
    if (!r) {
        throw std::logic_error("no memory region " + region);
    }
    memory_guards_.push_back({r, std::move(what), std::move(refusal)});
    update_memory_guards();
}

void Board::update_memory_guards() {
    for (MemoryGuard& guard : memory_guards_) {
        memory_.set_image_writable(*guard.region, guard.refusal() == nullptr);
    }
}

bool Board::guarded_store(uintptr_t address) {
    for (MemoryGuard& guard : memory_guards_) {
        Memory::Region& r = *guard.region;
        if (r.image_writable || address < r.base || address - r.base >= r.size) {
            continue;
        }
        if (const char* refusal = guard.refusal()) {
            const std::string rule = guard.what + ": written " + refusal + " (the write is lost)";
            if (bus_.reports().strict()) {
                end_boot(BootEnd::BoardError, broken_rule_text(rule));
            }
            bus_.reports().broken_rule(rule);
        }
        memory_.set_image_writable(r, true);
        return true;
    }
    return false;
}

void Board::log(const std::string& line) {
    if (options_.board_log) {
        options_.board_log(line);
    } else {
        fprintf(stderr, "morvik-sim: %s\n", line.c_str());
    }
}

void Board::serial_bytes(const uint8_t* data, size_t size) {
    if (options_.serial_out) {
        options_.serial_out(data, size);
    }
}

void Board::on_time(Cycles now, TimeUse use) {
    account(now, use);
    if (time_limit_ns_ != 0) {
        check_time_limit(now);
    }
    if (options_.real_time) {
        const uint64_t ns = clock_.nanoseconds();
        using namespace std::chrono;
        static const auto start = steady_clock::now();
        const auto wall = duration_cast<nanoseconds>(steady_clock::now() - start).count();
        // Sleep only when device time runs a millisecond ahead, to keep pacing cheap.
        if (int64_t(ns) - wall > 1'000'000) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(int64_t(ns) - wall));
        }
    }
}

// The limit is looked at only from the cycle where it may first be reached at the current core
// clock (cycles_for_ns rounds down), and again whenever the clock changes.
void Board::check_time_limit(Cycles now) {
    if (now < limit_check_at_ && clock_.core_hz() == limit_check_hz_) {
        return;
    }
    const uint64_t ns = clock_.nanoseconds();
    if (ns >= time_limit_ns_) {
        end_boot(BootEnd::TimeLimit, "device time limit reached");
    }
    limit_check_hz_ = clock_.core_hz();
    limit_check_at_ = now + clock_.cycles_for_ns(time_limit_ns_ - ns);
}

// The image's writable segments, which the loader placed in its window below 4 GiB: memory
// at device addresses like SRAM, so that DMA reaches the image's static buffers.
void Board::adopt_image_data() {
    struct Search {
        Memory& memory;
        const std::string& image;
    } search{memory_, options_.image.string()};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            if (!info->dlpi_name || s.image != info->dlpi_name) {
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                const uint64_t start = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) &&
                    start + ph.p_memsz <= (uint64_t(1) << 32)) {
                    s.memory.adopt("image data", uint32_t(start), uint32_t(ph.p_memsz));
                }
            }
            return 1;
        },
        &search);
}

void Board::boot() {
    void* image = dlopen(options_.image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
        end_boot(BootEnd::BoardError, std::string("cannot load the image: ") + dlerror());
    }
    auto entry = reinterpret_cast<MorvikImageEntry>(dlsym(image, MORVIK_IMAGE_ENTRY_SYMBOL));
    if (!entry) {
        end_boot(BootEnd::BoardError, options_.image.string() +
                                          " is not an image: it has no " MORVIK_IMAGE_ENTRY_SYMBOL);
    }
    adopt_image_data();
    install_fault_handler();
    entry(&api_);
    end_boot(BootEnd::BoardError, "the image's entry point returned");
}

void Board::end_boot(BootEnd end, const std::string& detail) {
    if (ending_) {
        _exit(70); // a saver failed and ended the boot again
    }
    ending_ = true;
    ending_as_ = end;
    std::string why = detail;
    if (options_.time_report) {
        options_.time_report(device_time_report());
    }
    try {
        for (auto& save : savers_) {
            save();
        }
    } catch (const std::exception& error) {
        end = BootEnd::BoardError;
        why = error.what();
    }
    boot_channel::finish(end, why, clock_.seconds());
}

} // namespace sim
