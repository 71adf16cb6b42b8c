// The system bus: device addresses dispatched to peripheral and chip models.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clock.h"

namespace sim {

// Where models report what the device would do silently but a driver should never cause (an
// access to an offset the model does not declare, a write to a read-only register): one line
// per distinct case to the sink (the board's log), and a count of every occurrence.
class ModelReports {
  public:
    void set_sink(std::function<void(const std::string& line)> sink) { sink_ = std::move(sink); }
    // `key` tells cases apart: a case already reported is only counted.
    void report(const std::string& key, const std::string& line);
    uint64_t count() const { return count_; }

    // Chip rules: what the reference manual forbids and the image did anyway (a clock above
    // what the core voltage allows, a backup-domain write without DBP, ...). Each rule broken
    // is reported once per boot on the sink ("board: chip rule broken: ...") and kept in
    // broken_rules(); in strict mode it ends the boot instead, as a ModelError that states it.
    void set_strict(bool strict) { strict_ = strict; }
    bool strict() const { return strict_; }
    void broken_rule(const std::string& rule);
    const std::vector<std::string>& broken_rules() const { return broken_rules_; }

  private:
    std::function<void(const std::string&)> sink_;
    std::vector<std::string> seen_;
    uint64_t count_ = 0;
    bool strict_ = false;
    std::vector<std::string> broken_rules_;
};

// What strict mode makes of a broken chip rule.
inline std::string broken_rule_text(const std::string& rule) {
    return "chip rule broken: " + rule;
}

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

  protected:
    // A loud report (see ModelReports); silent for a model that is not on a bus.
    void report(const std::string& key, const std::string& line) const {
        if (reports_) {
            reports_->report(std::string(name()) + ":" + key, line);
        }
    }
    // A chip rule this model saw broken (see ModelReports::broken_rule).
    void report_broken_rule(const std::string& rule) const {
        if (reports_) {
            reports_->broken_rule(std::string(name()) + ": " + rule);
        }
    }

  private:
    friend class Bus;
    ModelReports* reports_ = nullptr;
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

    // An access of another bus master (sim/bus_master.h): the same models, without the
    // core's cost and without the observers, which take interrupts. Throws BusError.
    uint32_t master_read(uint32_t address, uint32_t size);
    void master_write(uint32_t address, uint32_t value, uint32_t size);

    // Cycles one register access costs (an APB access takes a few core cycles).
    void set_access_cycles(uint32_t cycles) { access_cycles_ = cycles; }
    uint32_t access_cycles() const { return access_cycles_; }

    // A record of accesses for tests; off unless asked for, filtered by address range.
    void record(uint32_t first, uint32_t last) { recorded_.push_back({first, last}); }
    const std::vector<Access>& accesses() const { return log_; }
    void clear_accesses() { log_.clear(); }

    // Reports of the models attached to this bus.
    ModelReports& reports() { return reports_; }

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
    ModelReports reports_;
};

} // namespace sim
