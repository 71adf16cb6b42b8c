// The system bus: device addresses dispatched to peripheral and chip models.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clock.h"

namespace sim {

// A model of a memory-mapped block. Offsets are relative to the block's base.
class Peripheral {
  public:
    virtual ~Peripheral() = default;
    virtual std::string_view name() const = 0;
    virtual uint32_t read(uint32_t offset, uint32_t size) = 0;
    virtual void write(uint32_t offset, uint32_t value, uint32_t size) = 0;
    // Back to the state after a reset of the block (RCC reset bits, not a system reset:
    // a system reset ends the boot and the next boot builds fresh models).
    virtual void reset() {}
};

// What a bus access that no model answers does. On the device an access to an unmapped
// address raises a bus fault; the board turns this into the core's fault path.
struct BusError {
    uint32_t address;
    bool write;
};

class Bus {
  public:
    struct Access {
        Cycles when;
        uint32_t address;
        uint32_t value;
        uint8_t size;
        bool write;
    };

    explicit Bus(Clock& clock) : clock_(clock) {}

    // Maps [base, base + size) to `model`. Overlapping ranges are a board construction
    // error (throws std::logic_error).
    void attach(uint32_t base, uint32_t size, Peripheral& model);
    Peripheral* find(uint32_t address, uint32_t* offset = nullptr) const;

    // An access from the image. Costs `access_cycles` of virtual time first. Throws BusError
    // for an address no model answers.
    uint32_t read(uint32_t address, uint32_t size);
    void write(uint32_t address, uint32_t value, uint32_t size);

    // Cycles one register access costs (an APB access takes a few core cycles).
    void set_access_cycles(uint32_t cycles) { access_cycles_ = cycles; }

    // A record of accesses for tests; off unless asked for, filtered by address range.
    void record(uint32_t first, uint32_t last) { recorded_.push_back({first, last}); }
    const std::vector<Access>& accesses() const { return log_; }
    void clear_accesses() { log_.clear(); }

    // Observers see every access after it completed (used by the core to take interrupts).
    void set_after_access(std::function<void()> hook) { after_access_ = std::move(hook); }

  private:
    struct Mapping {
        uint32_t base;
        uint32_t size;
        Peripheral* model;
    };
    void note(uint32_t address, uint32_t value, uint32_t size, bool write);

    Clock& clock_;
    std::vector<Mapping> mappings_; // sorted by base
    uint32_t access_cycles_ = 2;
    std::vector<std::pair<uint32_t, uint32_t>> recorded_;
    std::vector<Access> log_;
    std::function<void()> after_access_;
};

// A peripheral described as a table of 32-bit registers, each with a reset value, the bits
// software may write, and optional hooks. Most models are one of these plus behaviour.
class RegisterBlock : public Peripheral {
  public:
    struct Register {
        std::string name;
        uint32_t offset;
        uint32_t reset_value = 0;
        uint32_t writable = 0xFFFFFFFF;                   // bits a plain write changes
        uint32_t write_one_to_clear = 0;                  // bits cleared by writing 1
        std::function<uint32_t(uint32_t stored)> on_read; // value the core sees
        std::function<void(uint32_t old_value, uint32_t new_value)> on_write; // after store
        uint32_t value = 0;
    };

    RegisterBlock(std::string name, uint32_t size);
    std::string_view name() const override { return name_; }
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    void reset() override;

    Register& add(Register reg);
    Register& reg(uint32_t offset);
    Register& reg(std::string_view name);
    // The stored value, bypassing hooks (for the model itself and for tests).
    uint32_t value(std::string_view name) const;
    void set_value(std::string_view name, uint32_t value);

  protected:
    // An access to an offset with no register: ignored on read (0) and write, like
    // reserved space in most blocks. Override to fault.
    virtual uint32_t read_unmapped(uint32_t offset);
    virtual void write_unmapped(uint32_t offset, uint32_t value);

  private:
    std::string name_;
    uint32_t size_;
    std::vector<Register> registers_;
};

} // namespace sim
