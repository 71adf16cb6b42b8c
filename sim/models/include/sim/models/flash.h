// FLASH: the embedded flash controller of a dual-bank part with 8 KiB pages. Key and option
// key sequences with LOCK/OPTLOCK, page erase, quad-word and burst programming with BSY and
// WDW as the controller sets them, the error flags it raises on misuse, option-byte
// programming and OBL_LAUNCH; operations take the datasheet's times in virtual time and are
// recorded for tests. The OTP area is programmed through the same controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/board_option.h"
#include "sim/clock.h"
#include "sim/models/chip_block.h"

namespace sim {

struct FlashTimes {
    // Typical figures of the device's datasheet.
    uint32_t page_erase_us = 1500;   // one 8 KiB page
    uint32_t quad_word_us = 118;     // one 128-bit quad-word
    uint32_t burst_us = 364;         // eight quad-words written as one burst
    uint32_t option_bytes_us = 2000; // option byte programming
};

struct FlashOptions {
    // Option register of a part fresh from the factory, with the PA15 pull-up enabled.
    static constexpr uint32_t kFactoryOptr = 0x1FEFF0AA;
    uint32_t factory_optr = kFactoryOptr;
    FlashTimes times;
    // Faults, counted from 1 within a boot; 0 injects nothing.
    uint32_t error_at = 0;          // the N-th program or erase operation fails ...
    uint32_t error_flags = 1u << 3; // ... raising these status flags (PROGERR)
    uint32_t stuck_busy_at = 0;     // BSY never clears after the N-th operation starts
};

class FlashController : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kPageSize = 8192;

    // `main` and `otp` are the writable views of the flash and OTP memory.
    FlashController(Clock& clock, std::span<uint8_t> main, std::span<uint8_t> otp,
                    const FlashOptions& options);
    ~FlashController() override;

    // The board options of the flash: its faults.
    static BoardOptionList options();

    // The image writes flash and OTP memory through these (attach them on the bus at the
    // memories' addresses); reads return the memory.
    Peripheral& main_port();
    Peripheral& otp_port();

    uint32_t pages_per_bank() const { return uint32_t(main_.size() / kPageSize / 2); }

    // The flash contents changed (the instruction cache must hear of it).
    void on_contents_changed(std::function<void()> hook) { contents_changed_ = std::move(hook); }
    // A wrong key sequence is a bus error on the device.
    void on_bus_error(std::function<void(uint32_t address)> hook) { bus_error_ = std::move(hook); }
    // OBL_LAUNCH reloads the option bytes, which resets the device.
    void on_option_reload(std::function<void()> hook) { option_reload_ = std::move(hook); }

    // The option bytes as stored in flash (what OPTR shows after the next reset).
    uint32_t stored_option_bytes() const { return stored_optr_; }
    void load_option_bytes(uint32_t optr);

    struct Operation {
        enum class Kind { PageErase, QuadWord, Burst, OptionBytes };
        Kind kind;
        uint32_t address = 0;      // device address of the first byte (0 for option bytes)
        uint32_t bank = 0;         // 0 or 1 (page erase)
        uint32_t page = 0;         // page within the bank (page erase)
        std::vector<uint8_t> data; // what was programmed
        uint64_t start_ns = 0;
        uint64_t due_ns = 0; // when it ends (but with a stuck BSY)
        uint64_t end_ns = 0; // 0 while it runs (or for ever, with a stuck BSY)
        uint32_t errors = 0; // status flags the operation raised
    };
    const std::vector<Operation>& operations() const { return operations_; }

    // Each operation as it starts (the board's power cut counts them).
    void on_operation_start(std::function<void(const Operation&)> observer) {
        operation_start_ = std::move(observer);
    }
    // The power fails now: the operation running never ends and leaves its cells as far as it
    // had come. A page erase leaves every quad-word of the page partly erased; a program leaves
    // its quad-words before this point written, the one it was at partly programmed and the
    // rest as they were; option bytes stay as stored. "Partly" is neither old nor new (see
    // sim/power_loss.h), as the chip's ECC would find it.
    void lose_power();
    uint32_t option_reloads() const { return option_reloads_; }

  private:
    class Port;
    enum class Target { Main, Otp };

    void write_nscr(uint32_t old_value, uint32_t new_value);
    void write_key(uint32_t key);
    void write_option_key(uint32_t key);
    void program_word(Target target, uint32_t offset, uint32_t value, uint32_t size);
    void fail(uint32_t flags);
    void abort_buffer();
    bool earlier_error();
    void start_page_erase();
    void start_program();
    void start_option_programming();
    void begin(Operation op, uint32_t duration_us, std::function<void(Operation&)> apply);
    std::span<uint8_t> memory(Target target) { return target == Target::Main ? main_ : otp_; }
    uint32_t base(Target target) const;
    uint32_t& sr();
    uint32_t& cr();

    Clock& clock_;
    std::span<uint8_t> main_;
    std::span<uint8_t> otp_;
    const FlashOptions& options_; // read at each operation: faults can be set while it runs
    std::unique_ptr<Port> main_port_;
    std::unique_ptr<Port> otp_port_;
    std::function<void()> contents_changed_;
    std::function<void(uint32_t)> bus_error_;
    std::function<void()> option_reload_;
    std::function<void(const Operation&)> operation_start_;

    int key_step_ = 0;
    bool key_lockout_ = false;
    int option_key_step_ = 0;
    bool option_key_lockout_ = false;
    uint32_t stored_optr_;

    // The write buffer: a quad-word or a burst being filled.
    Target buffer_target_ = Target::Main;
    uint32_t buffer_offset_ = 0;
    uint32_t buffer_size_ = 0; // 0: empty
    std::vector<uint8_t> buffer_;
    uint32_t buffer_filled_ = 0; // bit per word

    Clock::EventId operation_event_ = 0; // the operation in progress
    std::vector<Operation> operations_;
    uint32_t operations_started_ = 0;
    uint32_t option_reloads_ = 0;
};

} // namespace sim
