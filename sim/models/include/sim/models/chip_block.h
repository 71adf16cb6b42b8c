// A register block of the chip: behind its peripheral clock (an access with the clock gated
// reads 0 and writes nothing, as on the device) and, for the backup domain, behind write
// protection. Both are counted so tests can see a driver that forgot its clock. A write that
// the protection refuses and that would have changed the register breaks a chip rule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/register_block.h"

namespace sim {

// Why a backup-domain register refuses a write.
inline constexpr const char* kWithoutDbp = "without PWR DBPR.DBP";

class ChipBlock : public RegisterBlock {
  public:
    using RegisterBlock::RegisterBlock;

    void set_clock_gate(std::function<bool()> clocked) { clocked_ = std::move(clocked); }
    // `refusal` tells why a register may not be written now ("without PWR DBPR.DBP"), or
    // null when it may.
    void set_write_gate(std::function<const char*(uint32_t offset)> refusal) {
        refusal_ = std::move(refusal);
    }
    // `written` runs after every write that reached a register (rules over several blocks).
    void after_write(std::function<void(uint32_t offset)> written) {
        write_observers_.push_back(std::move(written));
    }

    // Chip rules this block saw broken, each once (also reported on the bus).
    const std::vector<std::string>& violations() const { return violations_; }
    void note_violation(const std::string& what);

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;

    uint64_t unclocked_accesses() const { return unclocked_accesses_; }
    uint64_t refused_writes() const { return refused_writes_; }
    bool clocked() const { return !clocked_ || clocked_(); }

  protected:
    // What the register at `offset` holds as the image would read it, for a register whose
    // flags the model computes (a refused write is judged against it).
    virtual uint32_t visible_value(uint32_t offset) { return reg(offset).value; }

  private:
    bool would_change(uint32_t offset, uint32_t value, uint32_t size);

    std::function<bool()> clocked_;
    std::function<const char*(uint32_t)> refusal_;
    std::vector<std::function<void(uint32_t)>> write_observers_;
    std::vector<std::string> violations_;
    uint64_t unclocked_accesses_ = 0;
    uint64_t refused_writes_ = 0;
};

} // namespace sim
