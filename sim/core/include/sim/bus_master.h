// A master on the system bus other than the core: a DMA channel. It reaches memory and the
// peripheral models at their device addresses as the core does, but a transfer costs the core
// nothing: no core cycles are spent and no interrupt is taken on the way (pending ones are
// taken when the core next touches the bus, spends cycles or waits). The transfer still takes
// bus time: each beat occupies the bus for beat_cycles(), which the master accounts for by
// scheduling its beats on the clock that far apart.
#pragma once

#include <cstdint>
#include <string>

#include "sim/bus.h"
#include "sim/memory.h"

namespace sim {

class BusMaster {
  public:
    BusMaster(Bus& bus, Memory& memory, std::string name)
        : bus_(bus), memory_(memory), name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    // One beat of 1, 2 or 4 bytes. Throws BusError for an address nothing answers (the
    // master's own transfer error).
    uint32_t read(uint32_t address, uint32_t size);
    void write(uint32_t address, uint32_t value, uint32_t size);

    // Bus time of one beat, in core cycles.
    Cycles beat_cycles() const { return bus_.access_cycles(); }
    uint64_t beats() const { return beats_; }

  private:
    Bus& bus_;
    Memory& memory_;
    std::string name_;
    uint64_t beats_ = 0;
};

} // namespace sim
