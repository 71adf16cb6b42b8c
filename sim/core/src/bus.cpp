/*
 * Routes register accesses to peripheral models by address and gathers what the models report.
 * Core accesses through read and write spend bus cycles and end with the after-access hook;
 * master_read and master_write reach the same models without either. An address that no mapping
 * holds raises BusError, whose flag tells a write from a read.
 */
#include "sim/bus.h"

#include <algorithm>
#include <stdexcept>

#include "sim/register_block.h"

namespace sim {

void ModelReports::report(const std::string& key, const std::string& line) {
    // Repeats are counted too; only the first line for a key reaches the sink.
    ++count_;
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) {
        return;
    }
    seen_.push_back(key);
    if (sink_) {
        sink_(line);
    }
}

void ModelReports::broken_rule(const std::string& rule) {
    if (std::find(broken_rules_.begin(), broken_rules_.end(), rule) != broken_rules_.end()) {
        return;
    }
    // Stored before the throw, so a strict run throws once for each rule.
    broken_rules_.push_back(rule);
    if (strict_) {
        throw ModelError(broken_rule_text(rule));
    }
    if (sink_) {
        sink_("board: " + broken_rule_text(rule));
    }
}

void Bus::attach(uint32_t base, uint32_t size, Peripheral& model) {
    // In 64 bits, a block that ends at the top of the address space does not wrap: 0xFFFFF000 +
    // 0x1000 is 0x100000000, not 0.
    const uint64_t end = uint64_t(base) + size;
    for (const Mapping& m : mappings_) {
        if (base < uint64_t(m.base) + m.size && m.base < end) {
            throw std::logic_error(std::string(model.name()) + " overlaps " +
                                   std::string(m.model->name()) + " on the bus");
        }
    }
    mappings_.push_back({base, size, &model});
    model.reports_ = &reports_;
    // The binary search in find needs the mappings in base order.
    std::sort(mappings_.begin(), mappings_.end(),
              [](const Mapping& a, const Mapping& b) { return a.base < b.base; });
}

Peripheral* Bus::find(uint32_t address, uint32_t* offset) const {
    auto after = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                                  [](uint32_t a, const Mapping& m) { return a < m.base; });
    if (after == mappings_.begin()) {
        return nullptr;
    }
    // Mappings do not overlap, so only the last one starting at or below the address can hold it.
    // With base 0x1000 and size 0x400, 0x13FF is inside and 0x1400 is not.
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
    // Time passes before the model is reached, so it is seen as it stands after the events due by
    // then. An access that ends in BusError costs the same cycles.
    clock_.advance(access_cycles_, TimeUse::Bus);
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
    clock_.advance(access_cycles_, TimeUse::Bus);
    uint32_t offset = 0;
    Peripheral* model = find(address, &offset);
    if (!model) {
        throw BusError{address, true};
    }
    // Logged before the model acts, so the write comes ahead of any access that it sets off.
    note(address, value, size, true);
    model->write(offset, value, size);
    if (after_access_) {
        after_access_();
    }
}

uint32_t Bus::master_read(uint32_t address, uint32_t size) {
    uint32_t offset = 0;
    Peripheral* model = find(address, &offset);
    if (!model) {
        throw BusError{address, false};
    }
    const uint32_t value = model->read(offset, size);
    note(address, value, size, false);
    return value;
}

void Bus::master_write(uint32_t address, uint32_t value, uint32_t size) {
    uint32_t offset = 0;
    Peripheral* model = find(address, &offset);
    if (!model) {
        throw BusError{address, true};
    }
    note(address, value, size, true);
    model->write(offset, value, size);
}

} // namespace sim
