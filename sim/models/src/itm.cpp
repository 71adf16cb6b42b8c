#include "sim/models/itm.h"

#include "stm32u5/itm.h"

namespace sim {

namespace {
constexpr uint32_t kStimulusEnd = 4 * stm32u5::itm::PortCount;
}

uint32_t Itm::read(uint32_t offset, uint32_t) {
    return offset < kStimulusEnd ? 1u : 0u; // stimulus ports are always ready
}

void Itm::write(uint32_t offset, uint32_t value, uint32_t size) {
    if (offset != 0) {
        return; // only port 0 is wired
    }
    uint8_t bytes[4];
    for (uint32_t i = 0; i < size && i < 4; ++i) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
    port0_(bytes, size < 4 ? size : 4);
}

} // namespace sim
