#include "sim/models/tamp.h"

#include <cstddef>
#include <string>

#include "stm32u5/tamp.h"

namespace sim {

namespace {

using R = stm32u5::tamp::Registers;

constexpr uint32_t kConfiguration[] = {
    offsetof(R, CR1),      offsetof(R, CR2),  offsetof(R, CR3),    offsetof(R, FLTCR),
    offsetof(R, ATCR1),    offsetof(R, ATOR), offsetof(R, ATCR2),  offsetof(R, SECCFGR),
    offsetof(R, PRIVCFGR), offsetof(R, IER),  offsetof(R, COUNTR), offsetof(R, ERCFGR)};

uint32_t backup_offset(uint32_t index) {
    return uint32_t(offsetof(R, BKPR)) + 4 * index;
}

std::string backup_name(uint32_t index) {
    return "BKP" + std::to_string(index) + "R";
}

} // namespace

Tamp::Tamp(std::function<bool()> writable) : ChipBlock("TAMP", kSize) {
    add({.name = "CR1", .offset = offsetof(R, CR1), .reset_value = 0xFFFF0000});
    add({.name = "CR2", .offset = offsetof(R, CR2)});
    add({.name = "CR3", .offset = offsetof(R, CR3)});
    add({.name = "FLTCR", .offset = offsetof(R, FLTCR)});
    add({.name = "ATCR1", .offset = offsetof(R, ATCR1), .reset_value = 0x00070000});
    add({.name = "ATSEEDR", .offset = offsetof(R, ATSEEDR), .writable = 0});
    add({.name = "ATOR", .offset = offsetof(R, ATOR), .writable = 0});
    add({.name = "ATCR2", .offset = offsetof(R, ATCR2)});
    add({.name = "SECCFGR", .offset = offsetof(R, SECCFGR)});
    add({.name = "PRIVCFGR", .offset = offsetof(R, PRIVCFGR)});
    add({.name = "IER", .offset = offsetof(R, IER)});
    add({.name = "SR", .offset = offsetof(R, SR), .writable = 0});
    add({.name = "MISR", .offset = offsetof(R, MISR), .writable = 0});
    add({.name = "SMISR", .offset = offsetof(R, SMISR), .writable = 0});
    add({.name = "SCR", .offset = offsetof(R, SCR), .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, SR)).value &= ~n;
             reg(offsetof(R, SCR)).value = 0;
         }});
    add({.name = "COUNTR", .offset = offsetof(R, COUNTR)});
    add({.name = "ERCFGR", .offset = offsetof(R, ERCFGR), .writable = 1});
    for (uint32_t i = 0; i < stm32u5::tamp::BackupRegisters; ++i) {
        add({.name = backup_name(i), .offset = backup_offset(i)});
    }
    set_write_gate([writable = std::move(writable)](uint32_t) -> const char* {
        return writable && !writable() ? kWithoutDbp : nullptr;
    });
}

uint32_t Tamp::backup_register(uint32_t index) const {
    return value(backup_offset(index));
}

void Tamp::set_backup_register(uint32_t index, uint32_t value) {
    set_value(backup_offset(index), value);
}

void Tamp::save(state_file::Writer& out) const {
    for (uint32_t offset : kConfiguration) {
        out.u32(value(offset));
    }
    for (uint32_t i = 0; i < stm32u5::tamp::BackupRegisters; ++i) {
        out.u32(backup_register(i));
    }
}

void Tamp::load(state_file::Reader& in) {
    for (uint32_t offset : kConfiguration) {
        set_value(offset, in.u32());
    }
    for (uint32_t i = 0; i < stm32u5::tamp::BackupRegisters; ++i) {
        set_backup_register(i, in.u32());
    }
}

} // namespace sim
