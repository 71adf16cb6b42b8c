#include "hal/version.h"

#include <stdio.h>
#include <string.h>

#include "core/log.h"
#include "core/version.h"
#include "hal/flash.h"
#include "stm32u5/flash.h"
#include "stm32u5/memory_map.h"

static_assert(sizeof(Otp1Data) == 26);
static_assert(sizeof(Otp2Data) == 10);
static_assert(sizeof(Otp3Data) == 61);
static_assert(sizeof(Otp4Data) == 128);

namespace {

constexpr const char* kTag = "MavoHalVersion";
constexpr char kUnknown[] = "Unknown";
// Heads a MAC made from the unique ID: a locally administered, unicast prefix.
constexpr uint8_t kMacPrefix[3] = {0x02, 0x4D, 0x56};

MavoHalVersionState state;
static_assert(sizeof kUnknown <= sizeof state.model_code);
static_assert(sizeof kUnknown <= sizeof state.hw_version_code);

const uint8_t* block_bytes(MavoHalFlashOtpBlock block) {
    return reinterpret_cast<const uint8_t*>(uintptr_t(mavo_hal_flash_otp_get_block_address(block)));
}

// A block holds data when it is not blank, and its header names it.
bool block_valid(MavoHalFlashOtpBlock block, size_t size) {
    const uint8_t* bytes = block_bytes(block);
    bool blank = true;
    for (size_t i = 0; i < size && blank; ++i) {
        blank = bytes[i] == 0xFF;
    }
    MavoHalFlashOtpHeader header;
    memcpy(&header, bytes, sizeof header);
    return !blank && header.magic == MAVO_HAL_OTP_MAGIC && header.index == uint8_t(block);
}

Otp1Data otp1() {
    Otp1Data data;
    memcpy(&data, block_bytes(MavoHalOtpBlockOtp1), sizeof data);
    return data;
}

const char* validity(bool valid) {
    return valid ? "valid" : "empty";
}

} // namespace

extern "C" {

void mavo_hal_version_init(void) {
    const uint8_t* uid = reinterpret_cast<const uint8_t*>(uintptr_t(stm32u5::address::UniqueId));
    for (size_t i = 0; i < sizeof state.hw_uid; ++i) {
        state.hw_uid[i] = uid[sizeof state.hw_uid - 1 - i];
    }
    state.otp1_valid = block_valid(MavoHalOtpBlockOtp1, sizeof(Otp1Data));
    state.otp2_valid = block_valid(MavoHalOtpBlockOtp2, sizeof(Otp2Data));
    state.otp3_valid = block_valid(MavoHalOtpBlockOtp3, sizeof(Otp3Data));
    state.otp4_valid = block_valid(MavoHalOtpBlockOtp4, sizeof(Otp4Data));

    if (state.otp1_valid) {
        const Otp1Data data = otp1();
        memcpy(state.model_code, data.hw_model, sizeof data.hw_model);
        state.model_code[sizeof data.hw_model] = '\0';
        snprintf(state.hw_version_code, sizeof state.hw_version_code, "%hhu.F%hhu.B%hhu.C%hhu",
                 data.hw_version, data.hw_target, data.hw_body, data.hw_connect);
        memcpy(state.usb_mac, data.u5_usb_mac, sizeof state.usb_mac);
    } else {
        memcpy(state.model_code, kUnknown, sizeof kUnknown);
        memcpy(state.hw_version_code, kUnknown, sizeof kUnknown);
        const uint32_t word0 = stm32u5::unique_id_word(0);
        const uint32_t word1 = stm32u5::unique_id_word(1);
        const uint8_t mac[6] = {kMacPrefix[0],        kMacPrefix[1],  kMacPrefix[2],
                                uint8_t(word0 >> 16), uint8_t(word0), uint8_t(word1 >> 16)};
        memcpy(state.usb_mac, mac, sizeof mac);
    }
    mavo_log_print_format(MavoLogLevelInfo, kTag, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s",
                          validity(state.otp1_valid), validity(state.otp2_valid),
                          validity(state.otp3_valid), validity(state.otp4_valid));
}

const MavoHalVersionState* mavo_hal_version_get_state(void) {
    return &state;
}

uint8_t mavo_hal_version_get_hw_target(void) {
    return state.otp1_valid ? otp1().hw_target : version_get_target(version_get());
}

bool mavo_hal_version_check_target_match(void) {
    return mavo_hal_version_get_hw_target() == version_get_target(nullptr);
}
}
