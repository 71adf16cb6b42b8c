#include "sim/models/chip_block.h"

namespace sim {

uint32_t ChipBlock::read(uint32_t offset, uint32_t size) {
    if (!clocked()) {
        ++unclocked_accesses_;
        return 0;
    }
    return RegisterBlock::read(offset, size);
}

void ChipBlock::write(uint32_t offset, uint32_t value, uint32_t size) {
    if (!clocked()) {
        ++unclocked_accesses_;
        return;
    }
    if (writable_ && !writable_(offset)) {
        ++refused_writes_;
        return;
    }
    RegisterBlock::write(offset, value, size);
}

} // namespace sim
