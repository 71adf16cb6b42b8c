#include "sim/bus_master.h"

#include <cstring>

namespace sim {

namespace {

// The memory region holding the whole beat, or null.
Memory::Region* region_of(Memory& memory, uint32_t address, uint32_t size) {
    Memory::Region* region = memory.find(address);
    if (!region || uint64_t(address) + size > uint64_t(region->base) + region->size) {
        return nullptr;
    }
    return region;
}

} // namespace

uint32_t BusMaster::read(uint32_t address, uint32_t size) {
    ++beats_;
    if (Memory::Region* region = region_of(memory_, address, size)) {
        uint32_t value = 0;
        memcpy(&value, region->device + (address - region->base), size); // little-endian
        return value;
    }
    return bus_.master_read(address, size);
}

void BusMaster::write(uint32_t address, uint32_t value, uint32_t size) {
    ++beats_;
    // Memory the image writes directly; flash and OTP only through their controller's port.
    Memory::Region* region = region_of(memory_, address, size);
    if (region && region->image_writable) {
        memcpy(region->writable + (address - region->base), &value, size);
        return;
    }
    bus_.master_write(address, value, size);
}

} // namespace sim
