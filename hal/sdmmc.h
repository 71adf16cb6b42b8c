// The block driver of the card on SDMMC1: bring-up of an MMC/eMMC device or an SD card on a
// 4-bit bus, and 512-byte block reads and writes by the controller's internal DMA, completed
// by its interrupt.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalSdErrorNone = 0,
    MavoHalSdErrorDataCrcFail = 1,
    MavoHalSdErrorDataTimeout = 2,
    MavoHalSdErrorTxUnderrun = 3,
    MavoHalSdErrorRxOverrun = 4,
    MavoHalSdErrorAddrMisaligned = 5,
    MavoHalSdErrorBlockLenErr = 6,
    MavoHalSdErrorEraseSeqErr = 7,
    MavoHalSdErrorBadEraseParam = 8,
    MavoHalSdErrorWriteProtViolation = 9,
    MavoHalSdErrorLockUnlockFailed = 10,
    MavoHalSdErrorComCrcFailed = 11,
    MavoHalSdErrorIllegalCmd = 12,
    MavoHalSdErrorCardEccFailed = 13,
    MavoHalSdErrorCcErr = 14,
    MavoHalSdErrorGeneralUnknownErr = 15,
    MavoHalSdErrorStreamReadUnderrun = 16,
    MavoHalSdErrorStreamWriteOverrun = 17,
    MavoHalSdErrorCidCsdOverwrite = 18,
    MavoHalSdErrorWpEraseSkip = 19,
    MavoHalSdErrorCardEccDisabled = 20,
    MavoHalSdErrorEraseReset = 21,
    MavoHalSdErrorAkeSeqErr = 22,
    MavoHalSdErrorInvalidVoltRange = 23,
    MavoHalSdErrorAddrOutOfRange = 24,
    MavoHalSdErrorRequestNotApplicable = 25,
    MavoHalSdErrorParam = 26,
    MavoHalSdErrorUnsupportedFeature = 27,
    MavoHalSdErrorBusy = 28,
    MavoHalSdErrorDma = 29,
    MavoHalSdErrorTimeout = 30,
    MavoHalSdErrorCardAbsent = 31,
    MavoHalSdErrorOther = 32,
} MavoHalSdError;

typedef enum {
    MavoHalSdVersion1 = 0,
    MavoHalSdVersion2 = 1,
} MavoHalSdVersion;

typedef enum {
    MavoHalSdTypeSC = 0,
    MavoHalSdTypeHCXC = 1,
    MavoHalSdTypeMMCLowCapacity = 2,
    MavoHalSdTypeMMCHighCapacity = 3,
} MavoHalSdType;

typedef enum {
    MavoHalSdSpeedNormal = 0,
    MavoHalSdSpeedHigh = 1,
    MavoHalSdSpeedUltraHigh = 2,
} MavoHalSdSpeed;

typedef struct {
    uint32_t logical_block_count; // 512-byte blocks
    uint32_t logical_block_size;  // always 512
    uint8_t version;              // MavoHalSdVersion
    uint8_t type;                 // MavoHalSdType
    uint8_t speed;                // MavoHalSdSpeed
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} MavoHalSdInfo;

// With the kernel, completion is an event flag; without it, a polled word.
void mavo_hal_sdmmc_init(bool have_rtos);
// Full bring-up, MMC first, then SD; the card is alive afterwards when it worked.
MavoHalSdError mavo_hal_sdmmc_init_card(void);
// `address` and `count` in 512-byte blocks.
MavoHalSdError mavo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count,
                                          size_t timeout_ms);
MavoHalSdError mavo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count,
                                           size_t timeout_ms);
// MavoHalSdErrorCardAbsent while the card is not alive.
MavoHalSdError mavo_hal_sdmmc_get_card_info(MavoHalSdInfo* info);
bool mavo_hal_sd_alive(void);

// The driver error of a controller error word (one bit; anything else is Other).
MavoHalSdError mavo_hal_sdmmc_translate_error(uint32_t controller_error);

#ifdef __cplusplus
}
#endif
