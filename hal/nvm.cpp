#include "hal/nvm.h"

#include <stddef.h>

#include "core/log.h"
#include "core/version.h"
#include "hal/bus.h"
#include "hal/cpu.h"
#include "stm32u5/pwr.h"

static_assert(sizeof(NvmData) == 28);
static_assert(offsetof(NvmData, fault_data) == 16);
static_assert(offsetof(NvmData, version) == 24);

namespace {

constexpr const char* kTag = "MavoHalNvm";

volatile NvmData* record() {
    return reinterpret_cast<volatile NvmData*>(static_cast<uintptr_t>(NVM_ADDRESS));
}

// Entry v - 1 turns layout version v into v + 1.
constexpr NvmMigration nvm_migrations[] = {
    {mavo_hal_nvm_migrate_to_v2, nullptr},
};

bool nvm_was_reset = false;

// Backup SRAM kept in stand-by and battery mode, and the backup domain writable.
void open_backup_domain() {
    using namespace stm32u5;
    mavo_hal_bus_enable(MavoHalBusPWR);
    PWR().BDCR1 |= pwr::bdcr1::BREN;
    while (!PWR().BDCR1.is_set(pwr::bdcr1::BREN)) {
    }
    PWR().DBPR |= pwr::dbpr::DBP;
    while (!PWR().DBPR.is_set(pwr::dbpr::DBP)) {
    }
}

uint32_t version_address() {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(version_get()));
}

void migrate(volatile NvmData* data) {
    for (uint32_t v = data->header.version; v <= 1; ++v) {
        const NvmMigration& step = nvm_migrations[v - 1];
        if (step.migrate_callback) {
            step.migrate_callback(data, step.context);
        }
    }
    data->header.version = NVM_LAYOUT_VERSION;
}

} // namespace

extern "C" {

void mavo_hal_nvm_migrate_to_v2(volatile NvmData* data, const void*) {
    data->version = version_address();
}

void mavo_hal_nvm_reset(void) {
    volatile NvmData* data = record();
    data->header.magic = 0;
    data->header.version = 0;
    data->flags = 0;
    data->boot_mode = 0;
    data->fault_data = 0;
    data->switch_pos = 0;
    data->version = 0;
    data->header.magic = NVM_MAGIC;
    data->header.version = NVM_LAYOUT_VERSION;
    nvm_was_reset = true;
}

void mavo_hal_nvm_init_early(void) {
    open_backup_domain();
    volatile NvmData* data = record();
    const bool valid = data->header.magic == NVM_MAGIC && data->header.version != 0;
    if (!valid) {
        mavo_hal_nvm_reset();
    } else if (data->header.version <= 1) {
        migrate(data);
    }
    data->version = version_address();
    if (mavo_hal_nvm_is_flag_set(MavoHalNvmFlagDebug)) {
        mavo_hal_debug_enable();
        mavo_log_set_level(MavoLogLevelDebug);
    } else {
        mavo_hal_debug_disable();
        mavo_log_set_level(MavoLogLevelDefault);
    }
}

void mavo_hal_nvm_init(void) {
    if (nvm_was_reset) {
        mavo_log_print_format(MavoLogLevelWarn, kTag, "Data was reset");
    }
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Init OK");
}

bool mavo_hal_nvm_is_flag_set(MavoHalNvmFlag flag) {
    return (record()->flags >> uint32_t(flag)) & 1u;
}

MavoHalNvmBootMode mavo_hal_nvm_get_boot_mode(void) {
    return MavoHalNvmBootMode(record()->boot_mode & 0xFFu);
}

void mavo_hal_nvm_set_fault_data(uint32_t value) {
    record()->fault_data = value;
}
}
