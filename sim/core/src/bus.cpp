#include "sim/bus.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

void Bus::attach(uint32_t base, uint32_t size, Peripheral& model) {
    const uint64_t end = uint64_t(base) + size;
    for (const Mapping& m : mappings_) {
        if (base < uint64_t(m.base) + m.size && m.base < end) {
            throw std::logic_error(std::string(model.name()) + " overlaps " +
                                   std::string(m.model->name()) + " on the bus");
        }
    }
    mappings_.push_back({base, size, &model});
    std::sort(mappings_.begin(), mappings_.end(),
              [](const Mapping& a, const Mapping& b) { return a.base < b.base; });
}

Peripheral* Bus::find(uint32_t address, uint32_t* offset) const {
    auto after = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                                  [](uint32_t a, const Mapping& m) { return a < m.base; });
    if (after == mappings_.begin()) {
        return nullptr;
    }
    const Mapping& m = *(after - 1);
    if (address - m.base >= m.size) {
        return nullptr;
    }
    if (offset) {
        *offset = address - m.base;
    }
    return m.model;
}

void Bus::note(uint32_t address, uint32_t value, uint32_t size, bool write) {
    for (const auto& [first, last] : recorded_) {
        if (address >= first && address <= last) {
            log_.push_back({clock_.now(), address, value, uint8_t(size), write});
            return;
        }
    }
}

uint32_t Bus::read(uint32_t address, uint32_t size) {
    clock_.advance(access_cycles_);
    uint32_t offset = 0;
    Peripheral* model = find(address, &offset);
    if (!model) {
        throw BusError{address, false};
    }
    const uint32_t value = model->read(offset, size);
    note(address, value, size, false);
    if (after_access_) {
        after_access_();
    }
    return value;
}

void Bus::write(uint32_t address, uint32_t value, uint32_t size) {
    clock_.advance(access_cycles_);
    uint32_t offset = 0;
    Peripheral* model = find(address, &offset);
    if (!model) {
        throw BusError{address, true};
    }
    note(address, value, size, true);
    model->write(offset, value, size);
    if (after_access_) {
        after_access_();
    }
}

// ---------------------------------------------------------------------------------------

RegisterBlock::RegisterBlock(std::string name, uint32_t size)
    : name_(std::move(name)), size_(size) {}

RegisterBlock::Register& RegisterBlock::add(Register reg) {
    if (reg.offset + 4 > size_ || reg.offset % 4 != 0) {
        throw std::logic_error(name_ + "." + reg.name + ": offset outside the block");
    }
    reg.value = reg.reset_value;
    registers_.push_back(std::move(reg));
    return registers_.back();
}

RegisterBlock::Register& RegisterBlock::reg(uint32_t offset) {
    for (Register& r : registers_) {
        if (r.offset == offset) {
            return r;
        }
    }
    throw std::logic_error(name_ + ": no register at offset " + std::to_string(offset));
}

RegisterBlock::Register& RegisterBlock::reg(std::string_view name) {
    for (Register& r : registers_) {
        if (r.name == name) {
            return r;
        }
    }
    throw std::logic_error(name_ + ": no register " + std::string(name));
}

uint32_t RegisterBlock::value(std::string_view name) const {
    return const_cast<RegisterBlock*>(this)->reg(name).value;
}

void RegisterBlock::set_value(std::string_view name, uint32_t value) {
    reg(name).value = value;
}

void RegisterBlock::reset() {
    for (Register& r : registers_) {
        r.value = r.reset_value;
    }
}

uint32_t RegisterBlock::read_unmapped(uint32_t) {
    return 0;
}
void RegisterBlock::write_unmapped(uint32_t, uint32_t) {}

static RegisterBlock::Register* find_register(std::vector<RegisterBlock::Register>& registers,
                                              uint32_t offset) {
    for (auto& r : registers) {
        if (r.offset == offset) {
            return &r;
        }
    }
    return nullptr;
}

uint32_t RegisterBlock::read(uint32_t offset, uint32_t size) {
    const uint32_t aligned = offset & ~3u;
    RegisterBlock::Register* r = find_register(registers_, aligned);
    const uint32_t word =
        r ? (r->on_read ? r->on_read(r->value) : r->value) : read_unmapped(aligned);
    const uint32_t shift = (offset & 3u) * 8;
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1);
    return (word >> shift) & mask;
}

void RegisterBlock::write(uint32_t offset, uint32_t value, uint32_t size) {
    const uint32_t aligned = offset & ~3u;
    RegisterBlock::Register* r = find_register(registers_, aligned);
    if (!r) {
        write_unmapped(aligned, value);
        return;
    }
    // A narrow write changes only its own byte lanes.
    const uint32_t shift = (offset & 3u) * 8;
    const uint32_t lanes = (size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1)) << shift;
    const uint32_t incoming = (value << shift) & lanes;
    const uint32_t old_value = r->value;
    uint32_t next = (old_value & ~(r->writable & lanes)) | (incoming & r->writable);
    next &= ~(incoming & r->write_one_to_clear);
    r->value = next;
    if (r->on_write) {
        r->on_write(old_value, next);
    }
}

} // namespace sim
