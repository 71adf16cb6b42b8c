// Device version data: the 96-bit unique ID and the factory data in the four OTP blocks,
// and the hardware target the device reports.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAVO_HAL_OTP_MAGIC 0x3713

typedef struct __attribute__((packed)) {
    uint16_t magic;
    uint8_t index; // the block number
    uint8_t version;
} MavoHalFlashOtpHeader;

typedef enum {
    MavoHalVersionColorUnknown = 0,
    MavoHalVersionColorWhite = 1,
} MavoHalVersionColor;

typedef enum {
    MavoHalVersionKeyCurveNone = 0,
    MavoHalVersionKeyCurveSecp224r1 = 1,
} MavoHalVersionKeyCurve;

typedef struct __attribute__((packed)) {
    MavoHalFlashOtpHeader header;
    uint32_t hw_timestamp;
    uint8_t u5_usb_mac[6];
    char hw_model[8]; // not terminated
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
} Otp1Data;

typedef struct __attribute__((packed)) {
    MavoHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc;
    uint8_t hw_color; // MavoHalVersionColor
    uint8_t hw_region;
} Otp2Data;

typedef struct __attribute__((packed)) {
    MavoHalFlashOtpHeader header;
    uint8_t hw_otp3_curve; // MavoHalVersionKeyCurve
    uint8_t hw_otp3_pkey[56];
} Otp3Data;

typedef struct __attribute__((packed)) {
    MavoHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[12];
    uint8_t hw_otp1_signature[56];
    uint8_t hw_otp2_signature[56];
} Otp4Data;

typedef struct {
    bool otp1_valid;
    bool otp2_valid;
    bool otp3_valid;
    bool otp4_valid;
    char model_code[9];
    char hw_version_code[20];
    uint8_t usb_mac[6];
    uint8_t hw_uid[12]; // the unique ID in reversed byte order
} MavoHalVersionState;

// Fills the state once, before the kernel, and logs which OTP blocks hold data.
void mavo_hal_version_init(void);
const MavoHalVersionState* mavo_hal_version_get_state(void);
// OTP1's hardware target when it is valid, otherwise the one of the booted image's record.
uint8_t mavo_hal_version_get_hw_target(void);
// True when the device's hardware target is the one this image is built for.
bool mavo_hal_version_check_target_match(void);

#ifdef __cplusplus
}
#endif
