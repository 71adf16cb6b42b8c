// The internal flash: geometry, page erase and programming through the controller's
// non-secure registers, the OTP block addresses, and the start-up correction of the PA15
// pull-up option. Every hardware error or expired wait is fatal.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalOtpBlockOtp1 = 1,
    MavoHalOtpBlockOtp2 = 2,
    MavoHalOtpBlockOtp3 = 3,
    MavoHalOtpBlockOtp4 = 4,
} MavoHalFlashOtpBlock;

void mavo_hal_flash_init(void);

size_t mavo_hal_flash_get_base(void);
size_t mavo_hal_flash_get_page_size(void);
size_t mavo_hal_flash_get_free_end_address(void);
// The page holding `address`, or -1 outside the flash.
int16_t mavo_hal_flash_get_page_number(size_t address);

// Pages are numbered from the flash base across both banks (up to 511 on a 4 MiB part).
void mavo_hal_flash_erase(uint16_t page);
// Erases the page and writes `length` (1..8192) bytes at its start; the rest of the page,
// from `length` rounded up to 16, stays erased.
void mavo_hal_flash_program_page(uint16_t page, const uint8_t* data, uint16_t length);

uint32_t mavo_hal_flash_otp_get_block_address(MavoHalFlashOtpBlock block);

#ifdef __cplusplus
}
#endif
