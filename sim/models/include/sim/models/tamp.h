// TAMP: the 32 backup registers and the tamper configuration. They belong to the backup domain:
// they survive a system reset, obey PWR DBP, and a backup-domain reset clears them.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/models/chip_block.h"
#include "sim/models/state_file.h"

namespace sim {

class Tamp : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;

    explicit Tamp(std::function<bool()> writable);

    uint32_t backup_register(uint32_t index) const;
    void set_backup_register(uint32_t index, uint32_t value);
    void backup_reset() { RegisterBlock::reset(); }

    void save(state_file::Writer& out) const;
    void load(state_file::Reader& in);
};

} // namespace sim
