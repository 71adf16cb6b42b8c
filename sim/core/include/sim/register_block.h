// A peripheral described as a table of 32-bit registers keyed by offset. Each register is
// declared once: its reset value, the access kind of its bits and optional hooks. Most models
// are one of these plus behaviour.
//
// Bits are read-write, write-1-to-clear, clear-on-read or set-on-read as declared; all other
// bits are read-only (a write leaves them as they are, as on the device). An access to an
// offset with no register, and a write to a register of which no bit can be written, are
// reported loudly on the bus's reports and counted here: both are driver faults that the
// device would hide.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace sim {

class RegisterBlock : public Peripheral {
  public:
    struct Register {
        std::string name; // the reference manual's name, for reports
        uint32_t offset;
        uint32_t reset_value = 0;
        uint32_t writable = 0xFFFFFFFF;  // read-write bits: a plain write changes them
        uint32_t write_one_to_clear = 0; // cleared by writing 1, unchanged by writing 0
        uint32_t clear_on_read = 0;      // cleared once a read has returned them
        uint32_t set_on_read = 0;        // set once a read has returned them
        // Reserved space that drivers may touch: reads 0, ignores writes, reports nothing.
        bool reserved = false;
        std::function<uint32_t(uint32_t stored)> on_read;                     // value the core sees
        std::function<void(uint32_t old_value, uint32_t new_value)> on_write; // after store
        uint32_t value = 0;
    };

    RegisterBlock(std::string name, uint32_t size);
    std::string_view name() const override { return name_; }
    uint32_t size() const { return size_; }
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    void reset() override;

    // Declares a register; its offset must be free, aligned and inside the block.
    Register& add(Register reg);
    // The register at `offset` (a model error when there is none).
    Register& reg(uint32_t offset);
    bool declared(uint32_t offset) const;
    // The stored value, bypassing hooks (for the model itself and for tests).
    uint32_t value(uint32_t offset) const;
    void set_value(uint32_t offset, uint32_t value);

    // Driver faults seen by this block (each also reported on the bus).
    uint64_t undeclared_accesses() const { return undeclared_accesses_; }
    uint64_t read_only_writes() const { return read_only_writes_; }

  protected:
    // An access to an offset with no register: reads 0 and ignores the write, as reserved
    // space does on the device, after a report.
    virtual uint32_t read_undeclared(uint32_t offset);
    virtual void write_undeclared(uint32_t offset, uint32_t value);

  private:
    Register* find(uint32_t offset) const;
    void report_undeclared(uint32_t offset, bool write);

    std::string name_;
    uint32_t size_;
    std::deque<Register> registers_; // stable: hooks and models keep references
    std::vector<Register*> by_word_; // register of each word offset, or null
    uint64_t undeclared_accesses_ = 0;
    uint64_t read_only_writes_ = 0;
};

// A model error: the board ends the boot with status 1 and this message, on whichever host
// thread the error happens.
struct ModelError : std::logic_error {
    using std::logic_error::logic_error;
};

} // namespace sim
