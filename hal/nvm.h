// The non-volatile record in backup SRAM: flags, boot mode and the last fault word, kept
// across resets. Its byte layout is shared with every image that runs on the device.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#include "stm32u5/memory_map.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalNvmFlagDebug = 0,
    MavoHalNvmFlagDetailedFilename = 1,
    MavoHalNvmFlagStorageFormatInternal = 2,
    MavoHalNvmFlagRebootIntoShippingMode = 3,
    MavoHalNvmFlagCount = 4,
} MavoHalNvmFlag;

typedef enum {
    MavoHalNvmBootModeNormal = 0,
    MavoHalNvmBootModeUpdate = 1,
} MavoHalNvmBootMode;

typedef struct {
    uint32_t magic;
    uint32_t version;
} NvmHeader;

// Little-endian words at the start of backup SRAM.
typedef struct {
    NvmHeader header;
    uint32_t flags;
    uint32_t boot_mode; // MavoHalNvmBootMode, read back as its low byte
    uint32_t fault_data;
    uint32_t switch_pos;
    uint32_t version; // device address of the Version record of the image that booted last
} NvmData;

#ifdef __cplusplus
#define NVM_ADDRESS stm32u5::address::BackupSram // the record opens backup SRAM
#endif
#define NVM_MAGIC 0xB00B0005u
#define NVM_LAYOUT_VERSION 2u

typedef struct {
    void (*migrate_callback)(volatile NvmData* data, const void* context);
    const void* context;
} NvmMigration;

void mavo_hal_nvm_init_early(void);
void mavo_hal_nvm_init(void);
void mavo_hal_nvm_reset(void);

bool mavo_hal_nvm_is_flag_set(MavoHalNvmFlag flag);
MavoHalNvmBootMode mavo_hal_nvm_get_boot_mode(void);
void mavo_hal_nvm_set_fault_data(uint32_t value);

void mavo_hal_nvm_migrate_to_v2(volatile NvmData* data, const void* context);

#ifdef __cplusplus
}
#endif
