// The card on SDMMC1. Bring-up tries an MMC/eMMC device first and an SD card second, then
// runs the bus 4 bits wide at the fastest clock the card allows; blocks move by the
// controller's internal DMA, one operation for all blocks of an aligned buffer, one block at a
// time through a bounce block for an unaligned one.
#include "hal/sdmmc.h"

#include <string.h>

#include <initializer_list>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/sync.h"
#include "hal/bus.h"
#include "hal/clock.h"
#include "hal/gpio.h"
#include "hal/interrupt.h"
#include "hal/resources.h"
#include "hal/stopwatch.h"
#include "stm32u5/rcc.h"
#include "stm32u5/sdmmc_cmd.h"

using namespace stm32u5;
namespace err = stm32u5::sdmmc::error;

namespace {

constexpr const char* kTag = "MavoHalSDMMC";
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kPowerUpDelayMs = 135;
constexpr uint32_t kInitClockHz = 800'000; // twice the 400 kHz identification clock
constexpr uint32_t kMaxVoltageTries = 65535;
constexpr uint32_t kSdOcrArgument = 0xC1100000;  // window, high capacity, 1.8 V request
constexpr uint32_t kMmcOcrArgument = 0xC0FF8000; // window, sector mode
constexpr uint32_t kOcrPowerUp = 1u << 31;
constexpr uint32_t kOcrHighCapacity = 1u << 30;
constexpr uint16_t kMmcRca = 2;
constexpr uint32_t kStageTimeoutUs = 5'000'000;
constexpr uint32_t kDataTimeoutClocks = 5'000'000;
constexpr uint32_t kMsUs = 1000;

// EXT_CSD bytes.
constexpr uint32_t kExtCsdBusWidth = 183;
constexpr uint32_t kExtCsdHsTiming = 185;
constexpr uint32_t kExtCsdPowerClass = 187;
constexpr uint32_t kExtCsdDeviceType = 196;
constexpr uint32_t kExtCsdPowerClass52 = 202;  // 3.6 V, 52 MHz
constexpr uint32_t kExtCsdPowerClass26 = 203;  // 3.6 V, 26 MHz
constexpr uint32_t kExtCsdPowerClassDdr = 239; // 3.6 V, 52 MHz DDR
constexpr uint32_t kExtCsdSecCount = 212;
constexpr uint32_t kDeviceTypeHs52 = 1u << 1;
constexpr uint32_t kDeviceTypeDdr52 = 1u << 2;
constexpr uint32_t kMmcHighSpeedHz = 52'000'000;
constexpr uint32_t kMmcLegacyHz = 26'000'000;

constexpr uint32_t kReadInterrupts =
    sdmmc::star::DCRCFAIL | sdmmc::star::DTIMEOUT | sdmmc::star::RXOVERR | sdmmc::star::DATAEND;
constexpr uint32_t kWriteInterrupts =
    sdmmc::star::DCRCFAIL | sdmmc::star::DTIMEOUT | sdmmc::star::TXUNDERR | sdmmc::star::DATAEND;
constexpr uint32_t kDataErrorFlags =
    sdmmc::star::DCRCFAIL | sdmmc::star::DTIMEOUT | sdmmc::star::TXUNDERR | sdmmc::star::RXOVERR;

struct CardCSDInfo {
    uint8_t csd_structure;
    uint8_t read_bl_len;
    uint32_t c_size;
    uint8_t c_size_mult;
    uint8_t tran_speed;
};

struct CardStatus {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
};

struct SdMmc {
    CardCSDInfo csd;
    CardStatus status;
    MavoHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    uint8_t ext_csd_reg[512];
};

enum : uint32_t {
    SdMmcDmaStateEnabled = 1,
    SdMmcDmaStateRxMulti = 2,
    SdMmcDmaStateRxSingle = 4,
    SdMmcDmaStateTxMulti = 8,
    SdMmcDmaStateTxSingle = 16,
};
enum : uint32_t {
    SdMmcDmaEventComplete = 1,
    SdMmcDmaEventError = 2,
};

struct SdMmcDmaContext {
    const uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    volatile uint32_t state;
    volatile uint32_t hal_error;
    MavoEventFlag* event;
    volatile uint32_t event_flags;
};

enum SdCardState : uint32_t {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
};

SdMmc sdmmc1;
SdMmcDmaContext sdmmc_dma_context;
alignas(4) uint8_t bounce_block[kBlockSize];
uint32_t kernel_clock_hz;

sdmmc::Registers& regs() {
    return SDMMC1();
}

#define LOG_ERROR(...) mavo_log_print_format(MavoLogLevelError, kTag, __VA_ARGS__)

uint32_t clear_static_flags() {
    regs().ICR = sdmmc::StaticFlags;
    return 0;
}

// --- Registers of the card ------------------------------------------------------------------

// Bits hi..lo of a 128-bit register held as four words, bits 127..96 first.
uint32_t bits128(const uint32_t reg[4], unsigned hi, unsigned lo) {
    uint32_t value = 0;
    for (unsigned bit = hi + 1; bit-- > lo;) {
        value = (value << 1) | ((reg[3 - bit / 32] >> (bit % 32)) & 1);
    }
    return value;
}

// Bits hi..lo of a register of `size` bytes sent most significant byte first.
uint32_t bits_be(const uint8_t* reg, size_t size, unsigned hi, unsigned lo) {
    uint32_t value = 0;
    for (unsigned bit = hi + 1; bit-- > lo;) {
        value = (value << 1) | ((reg[size - 1 - bit / 8] >> (bit % 8)) & 1);
    }
    return value;
}

void decode_cid(const uint32_t cid[4], MavoHalSdInfo& info) {
    info.manufacturer_id = uint8_t(bits128(cid, 127, 120));
    info.oem_id[0] = char(bits128(cid, 119, 112));
    info.oem_id[1] = char(bits128(cid, 111, 104));
    info.oem_id[2] = '\0';
    for (unsigned i = 0; i < 5; ++i) {
        info.product_name[i] = char(bits128(cid, 103 - 8 * i, 96 - 8 * i));
    }
    info.product_name[5] = '\0';
    info.product_revision_major = uint8_t(bits128(cid, 63, 60));
    info.product_revision_minor = uint8_t(bits128(cid, 59, 56));
    info.product_serial_number = bits128(cid, 55, 24);
    info.manufacturing_month = uint8_t(bits128(cid, 11, 8));
    info.manufacturing_year = uint16_t(2000 + bits128(cid, 19, 12));
}

// The CSD's fields and the card's capacity in 512-byte blocks.
void decode_csd(const uint32_t csd[4]) {
    CardCSDInfo& c = sdmmc1.csd;
    c.csd_structure = uint8_t(bits128(csd, 127, 126));
    c.tran_speed = uint8_t(bits128(csd, 103, 96));
    c.read_bl_len = uint8_t(bits128(csd, 83, 80));
    const bool sd = sdmmc1.info.type == MavoHalSdTypeSC || sdmmc1.info.type == MavoHalSdTypeHCXC;
    if (sd && c.csd_structure == 1) {
        c.c_size = bits128(csd, 69, 48);
        c.c_size_mult = 0;
    } else if (!sd || c.csd_structure == 0) {
        c.c_size = bits128(csd, 73, 62);
        c.c_size_mult = uint8_t(bits128(csd, 49, 47));
    } else {
        LOG_ERROR("Unknown SD/MMC type: %d", int(c.csd_structure));
    }
    MavoHalSdInfo& info = sdmmc1.info;
    info.logical_block_size = kBlockSize;
    switch (info.type) {
    case MavoHalSdTypeSC:
    case MavoHalSdTypeMMCLowCapacity:
        info.logical_block_count =
            uint32_t((uint64_t(c.c_size) + 1) << (c.c_size_mult + 2 + c.read_bl_len)) / kBlockSize;
        break;
    case MavoHalSdTypeHCXC:
        info.logical_block_count = (c.c_size + 1) * 1024;
        break;
    case MavoHalSdTypeMMCHighCapacity: {
        const uint8_t* ext = sdmmc1.ext_csd_reg;
        info.logical_block_count =
            uint32_t(ext[kExtCsdSecCount]) | uint32_t(ext[kExtCsdSecCount + 1]) << 8 |
            uint32_t(ext[kExtCsdSecCount + 2]) << 16 | uint32_t(ext[kExtCsdSecCount + 3]) << 24;
        break;
    }
    default:
        mavo_crash("Unknown SD/MMC type");
    }
}

void decode_sd_status(const uint8_t raw[64]) {
    CardStatus& s = sdmmc1.status;
    s.data_bus_width = uint8_t(bits_be(raw, 64, 511, 510));
    s.secured_mode = uint8_t(bits_be(raw, 64, 509, 509));
    s.card_type = uint16_t(bits_be(raw, 64, 495, 480));
    s.protected_area_size = bits_be(raw, 64, 479, 448);
    s.speed_class = uint8_t(bits_be(raw, 64, 447, 440));
    s.performance_move = uint8_t(bits_be(raw, 64, 439, 432));
    s.allocation_unit_size = uint8_t(bits_be(raw, 64, 431, 428));
    s.erase_size = uint16_t(bits_be(raw, 64, 423, 408));
    s.erase_timeout = uint8_t(bits_be(raw, 64, 407, 402));
    s.erase_offset = uint8_t(bits_be(raw, 64, 401, 400));
    s.uhs_speed_grade = uint8_t(bits_be(raw, 64, 399, 396));
    s.uhs_allocation_unit_size = uint8_t(bits_be(raw, 64, 395, 392));
    s.video_speed_class = uint8_t(bits_be(raw, 64, 391, 384));
}

// --- Controller -----------------------------------------------------------------------------

void sdmmc_periph_init() {
    for (const GpioPin* pin : {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                               &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd}) {
        mavo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                              GpioAltFn12SDMMC1);
        mavo_hal_gpio_set_sleep_pull(pin, GpioPullDown);
    }
    RCC().CCIPR2 |= rcc::ccipr2::SDMMCSEL;
    mavo_hal_bus_enable(MavoHalBusSDMMC1); // an AHB clock: a second bring-up may enable it again
}

void mavo_hal_sdmmc_card_enable_power() {
    mavo_delay_ms(kPowerUpDelayMs);
}

// 400 kHz, 1 bit, powered, and the 74 clocks a card needs before its first command.
void low_speed_start(uint32_t clock_hz) {
    const uint32_t divider = clock_hz / kInitClockHz;
    sdmmc::configure_bus(regs(), {.clock_div = divider, .bus_width = 1, .hw_flow_control = true});
    sdmmc::power_on(regs());
    const uint32_t card_hz = divider ? clock_hz / (2 * divider) : clock_hz;
    mavo_delay_us(74'000'000 / card_hz);
}

// Reads `size` bytes of a register through the FIFO (no DMA) after the command that sent it.
uint32_t read_register_data(uint8_t* out, uint32_t size) {
    mavo::hal::Timeout timer(kStageTimeoutUs);
    uint32_t done = 0;
    for (;;) {
        const uint32_t status = regs().STAR;
        if (status & (sdmmc::star::RXOVERR | sdmmc::star::DCRCFAIL | sdmmc::star::DTIMEOUT)) {
            clear_static_flags();
            if (status & sdmmc::star::DTIMEOUT) {
                return err::DataTimeout;
            }
            return status & sdmmc::star::DCRCFAIL ? err::DataCrcFail : err::RxOverrun;
        }
        if (!(status & sdmmc::star::RXFIFOE) && done < size) {
            const uint32_t word = sdmmc::read_fifo(regs());
            memcpy(out + done, &word, size - done < 4 ? size - done : 4);
            done += 4;
            continue;
        }
        if ((status & sdmmc::star::DATAEND) && (status & sdmmc::star::RXFIFOE)) {
            break;
        }
        if (timer.expired()) {
            clear_static_flags();
            return err::Timeout;
        }
    }
    clear_static_flags();
    return done >= size ? err::None : err::DataTimeout;
}

void configure_register_read(uint32_t size, uint32_t block_log2) {
    regs().IDMACTRLR = 0;
    sdmmc::configure_data(regs(), {.timeout_clocks = kDataTimeoutClocks,
                                   .length = size,
                                   .block_size_log2 = block_log2,
                                   .to_card = false});
}

// --- Card state -----------------------------------------------------------------------------

uint32_t sdmmc_send_status(uint32_t* status) {
    const uint32_t e = sdmmc::cmd_send_status(regs(), uint16_t(sdmmc1.card_rca), status);
    if (e) {
        LOG_ERROR("SDMMC_CmdSendStatus failed with error 0x%08lx", (unsigned long)e);
    }
    return e;
}

MavoHalSdError sdmmc_wait_for_transfer_state(uint64_t timeout_us) {
    mavo::hal::Timeout timer(timeout_us);
    for (;;) {
        uint32_t status = 0;
        if (const uint32_t e = sdmmc_send_status(&status)) {
            LOG_ERROR("sdmmc_send_status failed with error 0x%08x", unsigned(e));
            return mavo_hal_sdmmc_translate_error(e);
        }
        if (sdmmc::card_status::CURRENT_STATE.in(status) == SdCardStateTransfer) {
            return MavoHalSdErrorNone;
        }
        if (timer.expired()) {
            LOG_ERROR("sdmmc_get_card_state failed");
            return MavoHalSdErrorTimeout;
        }
    }
}

// --- SD path --------------------------------------------------------------------------------

uint32_t sd_power_on() {
    auto& r = regs();
    if (const uint32_t e = sdmmc::cmd_go_idle_state(r)) {
        return e;
    }
    const uint32_t cmd8 = sdmmc::cmd_oper_cond(r);
    if (cmd8 == err::CmdRspTimeout) {
        mavo_log_print_format(MavoLogLevelDebug, kTag, "No response to CMD8, assume SD card v1.x");
        sdmmc1.info.version = MavoHalSdVersion1;
        if (const uint32_t e = sdmmc::cmd_go_idle_state(r)) {
            return e;
        }
    } else if (cmd8 != err::None) {
        LOG_ERROR("Error sending CMD8");
        return cmd8;
    } else {
        mavo_log_print_format(MavoLogLevelDebug, kTag, "Response to CMD8, assume SD card v2.x");
        sdmmc1.info.version = MavoHalSdVersion2;
        if (sdmmc::cmd_app_command(r, 0) != err::None) {
            return err::UnsupportedFeature;
        }
    }
    uint32_t ocr = 0;
    uint32_t tries = 0;
    for (; tries < kMaxVoltageTries && !(ocr & kOcrPowerUp); ++tries) {
        if (const uint32_t e = sdmmc::cmd_app_command(r, 0)) {
            return e;
        }
        if (sdmmc::cmd_app_oper_command(r, kSdOcrArgument, &ocr) != err::None) {
            return err::UnsupportedFeature;
        }
    }
    if (!(ocr & kOcrPowerUp)) {
        return err::InvalidVoltRange;
    }
    sdmmc1.info.type = (ocr & kOcrHighCapacity) ? MavoHalSdTypeHCXC : MavoHalSdTypeSC;
    return err::None;
}

uint32_t sd_identify() {
    auto& r = regs();
    if (!sdmmc::powered(r)) {
        return err::RequestNotApplicable;
    }
    uint32_t cid[4];
    if (const uint32_t e = sdmmc::cmd_send_cid(r, cid)) {
        return e;
    }
    uint16_t rca = 0;
    mavo::hal::Timeout timer(kStageTimeoutUs);
    while (rca == 0) {
        if (const uint32_t e = sdmmc::cmd_set_rel_add(r, &rca)) {
            return e;
        }
        if (rca == 0 && timer.expired()) {
            return err::Timeout;
        }
    }
    sdmmc1.card_rca = rca;
    uint32_t csd[4];
    if (const uint32_t e = sdmmc::cmd_send_csd(r, rca, csd)) {
        return e;
    }
    decode_csd(csd);
    decode_cid(cid, sdmmc1.info);
    return sdmmc::cmd_sel_desel(r, rca);
}

// Power-on and identification, then the block length.
MavoHalSdError sd_init_card() {
    if (const uint32_t e = sd_power_on()) {
        LOG_ERROR("sdmmc_power_on failed with error 0x%08x", unsigned(e));
        return mavo_hal_sdmmc_translate_error(e);
    }
    if (const uint32_t e = sd_identify()) {
        LOG_ERROR("sdmmc_init_card failed with error 0x%08x", unsigned(e));
        return mavo_hal_sdmmc_translate_error(e);
    }
    if (const uint32_t e = sdmmc::cmd_block_length(regs(), kBlockSize)) {
        clear_static_flags();
        LOG_ERROR("SDMMC_CmdBlockLength failed with error 0x%08lx", (unsigned long)e);
        return mavo_hal_sdmmc_translate_error(e);
    }
    return MavoHalSdErrorNone;
}

// Reads `size` bytes of an SD register sent after CMD55 + `command`.
uint32_t sd_read_app_register(uint32_t size, uint32_t block_log2,
                              uint32_t (*command)(sdmmc::Registers&), const char* command_name,
                              uint8_t* out) {
    auto& r = regs();
    if (const uint32_t e = sdmmc::cmd_block_length(r, size)) {
        LOG_ERROR("SDMMC_CmdBlockLength failed with error 0x%08lx", (unsigned long)e);
        return e;
    }
    if (const uint32_t e = sdmmc::cmd_app_command(r, uint16_t(sdmmc1.card_rca))) {
        LOG_ERROR("SDMMC_CmdAppCommand failed with error 0x%08lx", (unsigned long)e);
        return e;
    }
    configure_register_read(size, block_log2);
    if (const uint32_t e = command(r)) {
        LOG_ERROR("%s failed with error 0x%08lx", command_name, (unsigned long)e);
        return e;
    }
    return read_register_data(out, size);
}

MavoHalSdError sd_mmc_get_card_status() {
    uint8_t raw[64];
    const uint32_t e =
        sd_read_app_register(64, 6, sdmmc::cmd_status_register, "SDMMC_CmdStatusRegister", raw);
    if (e) {
        return mavo_hal_sdmmc_translate_error(e);
    }
    decode_sd_status(raw);
    return MavoHalSdErrorNone;
}

uint32_t sd_clock_divider(uint32_t f, MavoHalSdSpeed speed) {
    if (f < 50'000'000 || speed == MavoHalSdSpeedUltraHigh) {
        return 0;
    }
    if (speed == MavoHalSdSpeedHigh) {
        return f <= 50'000'000 ? 0 : f / 100'000'000;
    }
    return f <= 25'000'000 ? 0 : f / 50'000'000;
}

uint32_t sdmmc_wide_bus_enable() {
    auto& r = regs();
    uint32_t status = 0;
    if (const uint32_t e = sdmmc::cmd_send_status(r, uint16_t(sdmmc1.card_rca), &status)) {
        return e;
    }
    if (status & sdmmc::card_status::CardIsLocked) {
        LOG_ERROR("SD Card unlock failed");
        return err::LockUnlockFailed;
    }
    uint8_t scr[8];
    const uint32_t e = sd_read_app_register(8, 3, sdmmc::cmd_send_scr, "SDMMC_CmdSendSCR", scr);
    if (e) {
        switch (e) {
        case err::Timeout:
            LOG_ERROR("SDMMC_ReadFIFO failed with timeout");
            break;
        case err::DataTimeout:
            LOG_ERROR("SDTIMEOUT");
            break;
        case err::DataCrcFail:
            LOG_ERROR("SDCRCFAIL");
            break;
        case err::RxOverrun:
            LOG_ERROR("SDRXOVERR");
            break;
        default:
            break;
        }
        return e;
    }
    const uint32_t bus_widths = bits_be(scr, 8, 51, 48);
    if (!(bus_widths & 0x4)) {
        return err::RequestNotApplicable;
    }
    if (const uint32_t e2 = sdmmc::cmd_app_command(r, uint16_t(sdmmc1.card_rca))) {
        LOG_ERROR("SDMMC_CmdAppCommand failed with error 0x%08lx", (unsigned long)e2);
        return e2;
    }
    if (const uint32_t e2 = sdmmc::cmd_bus_width(r, 2)) {
        LOG_ERROR("SDMMC_CmdBusWidth failed with error 0x%08lx", (unsigned long)e2);
        return e2;
    }
    return err::None;
}

MavoHalSdError sdmmc_config_wide_bus_operation() {
    const uint32_t wide = sdmmc_wide_bus_enable();
    if (wide) {
        LOG_ERROR("sdmmc_wide_bus_enable failed with error 0x%08x", unsigned(wide));
    }
    sdmmc::configure_bus(
        regs(), {.clock_div = sd_clock_divider(kernel_clock_hz, MavoHalSdSpeed(sdmmc1.info.speed)),
                 .bus_width = 4,
                 .power_save = true,
                 .hw_flow_control = true});
    const uint32_t length = sdmmc::cmd_block_length(regs(), kBlockSize);
    if (length) {
        clear_static_flags();
        LOG_ERROR("SDMMC_CmdBlockLength failed with error 0x%08lx", (unsigned long)length);
    }
    return mavo_hal_sdmmc_translate_error(wide ? wide : length);
}

MavoHalSdError sdmmc_init_sdcard() {
    mavo_check(kernel_clock_hz != 0);
    low_speed_start(kernel_clock_hz);
    MavoHalSdError e = sd_init_card();
    if (e != MavoHalSdErrorNone) {
        LOG_ERROR("sdmmc_init_card failed");
        return e;
    }
    e = sd_mmc_get_card_status();
    if (e != MavoHalSdErrorNone) {
        LOG_ERROR("sd_mmc_get_card_status failed");
        return e;
    }
    if (sdmmc1.info.type == MavoHalSdTypeHCXC) {
        const bool uhs =
            sdmmc1.status.uhs_speed_grade != 0 || sdmmc1.status.uhs_allocation_unit_size != 0;
        sdmmc1.info.speed = uint8_t(uhs ? MavoHalSdSpeedUltraHigh : MavoHalSdSpeedHigh);
    } else {
        sdmmc1.info.speed = MavoHalSdSpeedNormal;
    }
    e = sdmmc_config_wide_bus_operation();
    if (e != MavoHalSdErrorNone) {
        LOG_ERROR("sdmmc_config_wide_bus_operation failed");
        return e;
    }
    e = sdmmc_wait_for_transfer_state(kStageTimeoutUs);
    if (e != MavoHalSdErrorNone) {
        LOG_ERROR("sdmmc_wait_for_transfer_state failed");
    }
    return e;
}

// --- MMC path -------------------------------------------------------------------------------

uint32_t mmc_power_on() {
    auto& r = regs();
    if (const uint32_t e = sdmmc::cmd_go_idle_state(r)) {
        return e;
    }
    uint32_t ocr = 0;
    for (uint32_t tries = 0; tries < kMaxVoltageTries && !(ocr & kOcrPowerUp); ++tries) {
        if (const uint32_t e = sdmmc::cmd_op_condition(r, kMmcOcrArgument, &ocr)) {
            return e;
        }
    }
    if (!(ocr & kOcrPowerUp)) {
        return err::InvalidVoltRange;
    }
    if ((ocr >> 24) == 0xC0) {
        mavo_log_print_format(MavoLogLevelDebug, kTag, "Found high capacity MMC");
        sdmmc1.info.type = MavoHalSdTypeMMCHighCapacity;
    } else {
        mavo_log_print_format(MavoLogLevelDebug, kTag, "Found low capacity MMC");
        sdmmc1.info.type = MavoHalSdTypeMMCLowCapacity;
    }
    return err::None;
}

uint32_t mmc_read_ext_csd() {
    configure_register_read(sizeof sdmmc1.ext_csd_reg, 9);
    if (const uint32_t e = sdmmc::cmd_send_ext_csd(regs())) {
        return e;
    }
    return read_register_data(sdmmc1.ext_csd_reg, sizeof sdmmc1.ext_csd_reg);
}

uint32_t mmc_identify() {
    auto& r = regs();
    if (!sdmmc::powered(r)) {
        return err::RequestNotApplicable;
    }
    uint32_t cid[4];
    uint32_t csd[4];
    uint32_t status = 0;
    uint32_t e = sdmmc::cmd_send_cid(r, cid);
    if (!e) {
        e = sdmmc::cmd_set_rel_add_mmc(r, kMmcRca);
        sdmmc1.card_rca = kMmcRca;
    }
    if (!e) {
        e = sdmmc::cmd_send_csd(r, kMmcRca, csd);
    }
    if (!e) {
        e = sdmmc::cmd_sel_desel(r, kMmcRca);
    }
    if (!e) {
        e = sdmmc::cmd_send_status(r, kMmcRca, &status);
    }
    if (!e) {
        e = mmc_read_ext_csd();
    }
    if (e) {
        return e;
    }
    decode_csd(csd);
    decode_cid(cid, sdmmc1.info);
    return sdmmc::cmd_send_status(r, kMmcRca, &status);
}

// A SWITCH of one EXT_CSD byte, then the wait until the card has taken it.
uint32_t mmc_switch(uint32_t index, uint32_t value) {
    const uint32_t argument = 0x03000000 | (index << 16) | (value << 8);
    if (const uint32_t e = sdmmc::cmd_switch(regs(), argument)) {
        return e;
    }
    mavo::hal::Timeout timer(kStageTimeoutUs);
    for (;;) {
        uint32_t status = 0;
        if (const uint32_t e = sdmmc::cmd_send_status(regs(), kMmcRca, &status)) {
            return e;
        }
        if (status & sdmmc::card_status::SwitchError) {
            return err::GeneralUnknownErr;
        }
        if (sdmmc::card_status::CURRENT_STATE.in(status) == SdCardStateTransfer) {
            sdmmc1.ext_csd_reg[index] = uint8_t(value);
            return err::None;
        }
        if (timer.expired()) {
            return err::Timeout;
        }
    }
}

// The card clock an MMC device takes in its timing mode: 52 MHz with high-speed timing,
// 26 MHz without.
uint32_t mmc_clock_divider(uint32_t f, bool high_speed) {
    const uint32_t limit = high_speed ? kMmcHighSpeedHz : kMmcLegacyHz;
    return f <= limit ? 0 : (f + 2 * limit - 1) / (2 * limit);
}

uint32_t mmc_wide_bus_mode(uint32_t width) {
    const uint8_t* ext = sdmmc1.ext_csd_reg;
    const bool high_speed = (ext[kExtCsdDeviceType] & kDeviceTypeHs52) != 0;
    const uint8_t classes = ext[high_speed ? kExtCsdPowerClass52 : kExtCsdPowerClass26];
    const uint32_t power_class = width == 8 ? (classes >> 4) : (classes & 0x0F);
    if (power_class != ext[kExtCsdPowerClass]) {
        if (const uint32_t e = mmc_switch(kExtCsdPowerClass, power_class)) {
            return e;
        }
    }
    if (const uint32_t e = mmc_switch(kExtCsdBusWidth, width == 8 ? 2 : width == 4 ? 1 : 0)) {
        return e;
    }
    regs().CLKCR.set_field(sdmmc::clkcr::WIDBUS, width == 8 ? 2 : width == 4 ? 1 : 0);
    return err::None;
}

// High-speed timing (and the clock for it), then, when the controller divides the clock,
// dual data rate with its power class.
uint32_t mmc_high_speed(bool dual_data_rate, uint32_t width) {
    auto& r = regs();
    if (const uint32_t e = mmc_switch(kExtCsdHsTiming, 1)) {
        return e;
    }
    r.CLKCR.set_field(sdmmc::clkcr::CLKDIV, mmc_clock_divider(kernel_clock_hz, true));
    if (!dual_data_rate || sdmmc::clkcr::CLKDIV.in(r.CLKCR) == 0) {
        return err::None;
    }
    const uint8_t classes = sdmmc1.ext_csd_reg[kExtCsdPowerClassDdr];
    const uint32_t power_class = width == 8 ? (classes >> 4) : (classes & 0x0F);
    if (power_class != sdmmc1.ext_csd_reg[kExtCsdPowerClass]) {
        if (const uint32_t e = mmc_switch(kExtCsdPowerClass, power_class)) {
            return e;
        }
    }
    if (const uint32_t e = mmc_switch(kExtCsdBusWidth, width == 8 ? 6 : 5)) {
        return e;
    }
    r.CLKCR |= sdmmc::clkcr::DDR;
    return err::None;
}

uint32_t mmc_config_speed_bus_mode(uint32_t width) {
    const uint8_t type = sdmmc1.ext_csd_reg[kExtCsdDeviceType];
    uint32_t e = err::None;
    if (width > 1 && (type & kDeviceTypeDdr52)) {
        e = mmc_high_speed(true, width);
    } else if (type & kDeviceTypeHs52) {
        e = mmc_high_speed(false, width);
    } else {
        regs().CLKCR.set_field(sdmmc::clkcr::CLKDIV, mmc_clock_divider(kernel_clock_hz, false));
    }
    if (e) {
        return e;
    }
    return sdmmc_wait_for_transfer_state(kStageTimeoutUs) == MavoHalSdErrorNone ? err::None
                                                                                : err::Timeout;
}

MavoHalSdError sdmmc_init_mmc() {
    if (kernel_clock_hz == 0) {
        return MavoHalSdErrorParam;
    }
    low_speed_start(kernel_clock_hz);
    if (const uint32_t e = mmc_power_on()) {
        LOG_ERROR("sdmmc_mmc_power_on failed with error 0x%08x", unsigned(e));
        LOG_ERROR("sdmmc_init_mmc failed");
        return mavo_hal_sdmmc_translate_error(e);
    }
    if (const uint32_t e = mmc_identify()) {
        LOG_ERROR("sdmmc_mmc_init_card failed with error 0x%08x", unsigned(e));
        LOG_ERROR("sdmmc_init_mmc failed");
        return mavo_hal_sdmmc_translate_error(e);
    }
    if (const uint32_t e = sdmmc::cmd_block_length(regs(), kBlockSize)) {
        clear_static_flags();
        LOG_ERROR("SDMMC_CmdBlockLength failed with error 0x%08x", unsigned(e));
        LOG_ERROR("sdmmc_init_mmc failed");
        return mavo_hal_sdmmc_translate_error(e);
    }
    constexpr uint32_t kWidth = 4;
    if (const uint32_t e = mmc_wide_bus_mode(kWidth)) {
        LOG_ERROR("sdmmc_mmc_wide_bus_mode failed");
        return mavo_hal_sdmmc_translate_error(e);
    }
    if (const uint32_t e = mmc_config_speed_bus_mode(kWidth)) {
        LOG_ERROR("sdmmc_mmc_config_speed_bus_mode failed");
        return mavo_hal_sdmmc_translate_error(e);
    }
    return MavoHalSdErrorNone;
}

// --- Block transfers ------------------------------------------------------------------------

void raise_event(uint32_t bits) {
    if (sdmmc_dma_context.event) {
        mavo_event_flag_set(sdmmc_dma_context.event, bits);
    } else {
        sdmmc_dma_context.event_flags = sdmmc_dma_context.event_flags | bits;
    }
}

void stop_dma() {
    regs().IDMACTRLR = 0;
    regs().DCTRL = 0;
}

void sdmmc_irq_handler(void*) {
    auto& r = regs();
    SdMmcDmaContext& ctx = sdmmc_dma_context;
    const uint32_t status = r.STAR;
    const bool multi = (ctx.state & (SdMmcDmaStateRxMulti | SdMmcDmaStateTxMulti)) != 0;
    if (status & sdmmc::star::DATAEND) {
        r.ICR = sdmmc::star::DATAEND;
        r.MASKR = 0;
        r.CMDR.modify(sdmmc::cmdr::CMDTRANS, 0);
        if (ctx.state & SdMmcDmaStateEnabled) {
            stop_dma();
            if (multi) {
                if (const uint32_t e = sdmmc::cmd_stop_transfer(r)) {
                    ctx.hal_error = ctx.hal_error | e;
                    raise_event(SdMmcDmaEventError);
                }
            }
            r.ICR = sdmmc::DataFlags;
            raise_event(SdMmcDmaEventComplete);
        }
        return;
    }
    if (status & kDataErrorFlags) {
        // The status bits of these errors are the error bits of the same name.
        ctx.hal_error = ctx.hal_error | (status & kDataErrorFlags);
        r.ICR = sdmmc::StaticFlags;
        r.MASKR = 0;
        r.DCTRL |= sdmmc::dctrl::FIFORST;
        ctx.hal_error = ctx.hal_error | sdmmc::cmd_stop_transfer(r);
        r.ICR = sdmmc::star::DABORT;
        if ((ctx.state & SdMmcDmaStateEnabled) && ctx.hal_error != 0) {
            stop_dma();
            raise_event(SdMmcDmaEventError);
        }
    }
}

// Waits for Complete or Error: the event bits, or 0 on timeout.
uint32_t wait_event(size_t timeout_ms) {
    SdMmcDmaContext& ctx = sdmmc_dma_context;
    constexpr uint32_t kBoth = SdMmcDmaEventComplete | SdMmcDmaEventError;
    if (ctx.event) {
        const uint32_t flags =
            mavo_event_flag_wait(ctx.event, kBoth, MavoFlagWaitAny, uint32_t(timeout_ms));
        return (flags & MavoFlagError) ? 0 : (flags & kBoth);
    }
    mavo::hal::Timeout timer(uint64_t(timeout_ms) * kMsUs);
    for (;;) {
        const uint32_t flags = ctx.event_flags & kBoth;
        if (flags) {
            ctx.event_flags = 0;
            return flags;
        }
        if (timer.expired()) {
            return 0;
        }
    }
}

uint32_t card_address(uint32_t block) {
    const bool high =
        sdmmc1.info.type == MavoHalSdTypeHCXC || sdmmc1.info.type == MavoHalSdTypeMMCHighCapacity;
    return high ? block : block * kBlockSize;
}

// Starts one DMA operation of `count` blocks; the error bits of the command.
uint32_t start_dma(bool write, const uint8_t* buffer, uint32_t block, uint32_t count) {
    if ((uintptr_t(buffer) & 3) != 0) {
        mavo_crash(write ? "sdmmc_write_blocks_dma: data pointer is not aligned"
                         : "sdmmc_read_blocks_dma: data pointer is not aligned");
    }
    auto& r = regs();
    SdMmcDmaContext& ctx = sdmmc_dma_context;
    if (ctx.event) {
        mavo_event_flag_clear(ctx.event, SdMmcDmaEventComplete | SdMmcDmaEventError);
    }
    ctx.event_flags = 0;
    ctx.hal_error = 0;
    const bool multi = count > 1;
    ctx.state =
        SdMmcDmaStateEnabled | (write ? (multi ? SdMmcDmaStateTxMulti : SdMmcDmaStateTxSingle)
                                      : (multi ? SdMmcDmaStateRxMulti : SdMmcDmaStateRxSingle));
    if (write) {
        ctx.tx_buffer = buffer;
        ctx.tx_size = count * kBlockSize;
    } else {
        ctx.rx_buffer = buffer;
        ctx.rx_size = count * kBlockSize;
    }
    sdmmc::configure_data(r, {.timeout_clocks = kDataTimeoutClocks,
                              .length = count * kBlockSize,
                              .block_size_log2 = 9,
                              .to_card = write});
    r.IDMABASER = uint32_t(uintptr_t(buffer));
    r.IDMACTRLR = sdmmc::idmactrlr::IDMAEN;
    const uint32_t address = card_address(block);
    uint32_t e = 0;
    if (write) {
        e = multi ? sdmmc::cmd_write_multi_block(r, address)
                  : sdmmc::cmd_write_single_block(r, address);
    } else {
        e = multi ? sdmmc::cmd_read_multi_block(r, address)
                  : sdmmc::cmd_read_single_block(r, address);
    }
    if (e) {
        clear_static_flags();
        stop_dma();
        if (write) {
            LOG_ERROR("sdmmc_write_blocks_dma failed with error 0x%08lx", (unsigned long)e);
        } else {
            LOG_ERROR(multi ? "SDMMC_CmdReadMultiBlock failed with error 0x%08lx"
                            : "SDMMC_CmdReadSingleBlock failed with error 0x%08lx",
                      (unsigned long)e);
        }
        return e;
    }
    r.MASKR = write ? kWriteInterrupts : kReadInterrupts;
    return 0;
}

// One DMA operation from start to the card's return to the transfer state.
MavoHalSdError transfer_dma(bool write, const uint8_t* buffer, uint32_t block, uint32_t count,
                            size_t timeout_ms) {
    const char* what = write ? "sdmmc_write_blocks_dma" : "sdmmc_read_blocks_dma";
    if (const uint32_t e = start_dma(write, buffer, block, count)) {
        LOG_ERROR("%s call failed for %lu blocks at 0x%08lx", what, (unsigned long)count,
                  (unsigned long)block);
        return mavo_hal_sdmmc_translate_error(e);
    }
    const uint32_t events = wait_event(timeout_ms);
    if (events == 0) {
        regs().MASKR = 0;
        stop_dma();
        LOG_ERROR("DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)count,
                  (unsigned long)block);
        return MavoHalSdErrorTimeout;
    }
    if (events & SdMmcDmaEventError) {
        const uint32_t bits = sdmmc_dma_context.hal_error;
        LOG_ERROR("DMA operation error 0x%08lx for %lu blocks at 0x%08lx", (unsigned long)bits,
                  (unsigned long)count, (unsigned long)block);
        return mavo_hal_sdmmc_translate_error(bits);
    }
    // The card programs (or finishes sending) before it takes the next command; the wait is
    // given the call's timeout, in milliseconds, and a card that does not come back fails the
    // call.
    const MavoHalSdError e = sdmmc_wait_for_transfer_state(uint64_t(timeout_ms) * kMsUs);
    if (e != MavoHalSdErrorNone) {
        if (write) {
            LOG_ERROR("sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                      (unsigned long)count, (unsigned long)block);
        } else {
            LOG_ERROR(
                "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx: %u",
                (unsigned long)count, (unsigned long)block, unsigned(e));
        }
    }
    return e;
}

// A buffer the internal DMA can move directly: word aligned, at an address its 32-bit base
// register holds (on the board, thread stacks live in the host's memory above 4 GiB and go
// through the bounce block like unaligned buffers).
bool dma_reaches(const uint8_t* buffer) {
    const uintptr_t address = uintptr_t(buffer);
    return (address & 3) == 0 && address <= UINT32_MAX;
}

MavoHalSdError transfer_blocks(bool write, uint8_t* buffer, uint32_t address, uint32_t count,
                               size_t timeout_ms) {
    if (count == 0) {
        return MavoHalSdErrorNone;
    }
    if (uint64_t(address) + count > sdmmc1.info.logical_block_count) {
        LOG_ERROR("Address out of range");
        return MavoHalSdErrorParam;
    }
    auto& r = regs();
    r.MASKR = 0;
    clear_static_flags();
    mavo_hal_interrupt_set_isr(MavoHalInterruptIdSdMmc1, sdmmc_irq_handler, &sdmmc_dma_context);
    MavoHalSdError result = MavoHalSdErrorNone;
    while (count > 0 && result == MavoHalSdErrorNone) {
        const bool direct = dma_reaches(buffer);
        const uint32_t blocks = direct ? count : 1;
        if (direct) {
            result = transfer_dma(write, buffer, address, blocks, timeout_ms);
        } else {
            if (write) {
                memcpy(bounce_block, buffer, kBlockSize);
            }
            result = transfer_dma(write, bounce_block, address, 1, timeout_ms);
            if (!write && result == MavoHalSdErrorNone) {
                memcpy(buffer, bounce_block, kBlockSize);
            }
        }
        buffer += blocks * kBlockSize;
        address += blocks;
        count -= blocks;
    }
    r.MASKR = 0;
    clear_static_flags();
    mavo_hal_interrupt_set_isr(MavoHalInterruptIdSdMmc1, nullptr, nullptr);
    sdmmc_dma_context.state = 0;
    if (result != MavoHalSdErrorNone) {
        sdmmc1.card_alive = false;
    }
    return result;
}

} // namespace

extern "C" {

MavoHalSdError mavo_hal_sdmmc_translate_error(uint32_t bits) {
    if (bits == 0) {
        return MavoHalSdErrorNone;
    }
    if ((bits & (bits - 1)) != 0) {
        return MavoHalSdErrorOther;
    }
    const unsigned bit = unsigned(__builtin_ctz(bits));
    switch (bit) {
    case 1:
        return MavoHalSdErrorDataCrcFail;
    case 3:
        return MavoHalSdErrorDataTimeout;
    case 0:
    case 2:
        return MavoHalSdErrorOther;
    default:
        return MavoHalSdError(bit - 1); // 0x10 -> TxUnderrun (3) ... 0x80000000 -> Timeout (30)
    }
}

void mavo_hal_sdmmc_init(bool have_rtos) {
    sdmmc_dma_context.event = have_rtos ? mavo_event_flag_alloc() : nullptr;
    sdmmc_dma_context.event_flags = 0;
    sdmmc1.card_alive = false;
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Init OK");
}

MavoHalSdError mavo_hal_sdmmc_init_card(void) {
    sdmmc1.card_alive = false;
    sdmmc_periph_init();
    mavo_hal_sdmmc_card_enable_power();
    kernel_clock_hz = mavo_hal_clock_get_freq(MavoHalClockHwSdMmc12);
    memset(&sdmmc1.info, 0, sizeof sdmmc1.info);
    MavoHalSdError e = sdmmc_init_mmc();
    if (e == MavoHalSdErrorNone) {
        sdmmc1.card_alive = true;
        return e;
    }
    mavo_log_print_format(MavoLogLevelInfo, kTag, "MMC init failed, trying SD card");
    memset(&sdmmc1.info, 0, sizeof sdmmc1.info);
    e = sdmmc_init_sdcard();
    if (e == MavoHalSdErrorNone) {
        sdmmc1.card_alive = true;
    } else {
        LOG_ERROR("SD card init failed");
    }
    return e;
}

MavoHalSdError mavo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count,
                                          size_t timeout_ms) {
    return transfer_blocks(false, buffer, address, count, timeout_ms);
}

MavoHalSdError mavo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count,
                                           size_t timeout_ms) {
    // The buffer is only read: the DMA moves it to the card.
    return transfer_blocks(true, const_cast<uint8_t*>(buffer), address, count, timeout_ms);
}

MavoHalSdError mavo_hal_sdmmc_get_card_info(MavoHalSdInfo* info) {
    mavo_check(info != nullptr);
    if (!sdmmc1.card_alive) {
        return MavoHalSdErrorCardAbsent;
    }
    *info = sdmmc1.info;
    return MavoHalSdErrorNone;
}

bool mavo_hal_sd_alive(void) {
    return sdmmc1.card_alive;
}

} // extern "C"

static_assert(sizeof(MavoHalSdInfo) == 32);
