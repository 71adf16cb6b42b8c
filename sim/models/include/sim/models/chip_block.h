// A register block of the chip: behind its peripheral clock (an access with the clock gated
// reads 0 and writes nothing, as on the device) and, for the backup domain, behind write
// protection. Both are counted so tests can see a driver that forgot its clock.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/register_block.h"

namespace sim {

class ChipBlock : public RegisterBlock {
  public:
    using RegisterBlock::RegisterBlock;

    void set_clock_gate(std::function<bool()> clocked) { clocked_ = std::move(clocked); }
    void set_write_gate(std::function<bool(uint32_t offset)> writable) {
        writable_ = std::move(writable);
    }

    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;

    uint64_t unclocked_accesses() const { return unclocked_accesses_; }
    uint64_t refused_writes() const { return refused_writes_; }
    bool clocked() const { return !clocked_ || clocked_(); }

  private:
    std::function<bool()> clocked_;
    std::function<bool(uint32_t)> writable_;
    uint64_t unclocked_accesses_ = 0;
    uint64_t refused_writes_ = 0;
};

} // namespace sim
