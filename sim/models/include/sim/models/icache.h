// ICACHE: enable, way selection and invalidation. The board's memory is always coherent, so
// the model keeps what the device would get wrong: code fetched from flash that was
// programmed while the cache was on, and not invalidated since.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "stm32u5/icache.h"

namespace sim {

class ICache : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kInvalidateCycles = 512; // one pass over the tag memory

    explicit ICache(Clock& clock);

    bool enabled() const { return value(offsetof(stm32u5::icache::Registers, CR)) & 1u; }
    // The flash controller changed flash contents.
    void flash_written();
    // Flash was changed while cached and the cache has not been invalidated since.
    bool stale() const { return stale_; }
    uint32_t invalidations() const { return invalidations_; }

  private:
    Clock& clock_;
    bool stale_ = false;
    uint32_t invalidations_ = 0;
};

} // namespace sim
