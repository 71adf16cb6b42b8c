// The start-up stages: the order in which the board's modules come up.
#include "hal/hal.h"

#include "hal/bus.h"
#include "hal/clock.h"
#include "hal/cortex.h"
#include "hal/dma.h"
#include "hal/flash.h"
#include "hal/i2c.h"
#include "hal/interrupt.h"
#include "hal/mpu.h"
#include "hal/nvm.h"
#include "hal/os.h"
#include "hal/power.h"
#include "hal/random.h"
#include "hal/resources.h"
#include "hal/rtc.h"
#include "hal/sai.h"
#include "hal/sdmmc.h"
#include "hal/serial.h"
#include "hal/spi.h"
#include "hal/usb.h"
#include "hal/version.h"

extern "C" {

void mavo_hal_init_super_early(void) {
    mavo_hal_power_init_super_early();
}

void mavo_hal_init_early(void) {
    mavo_hal_cortex_init_early();
    mavo_hal_mpu_init_early();
    mavo_hal_clock_init_early();
    mavo_hal_bus_init_early();
    mavo_hal_dma_init_early();
    mavo_hal_resources_init_early();
    mavo_hal_os_init();
    mavo_hal_spi_config_init_early();
    mavo_hal_i2c_init_early();
    mavo_hal_rtc_init_early();
    mavo_hal_nvm_init_early();
    mavo_hal_version_init();
}

void mavo_hal_init(void) {
    mavo_hal_clock_init();
    mavo_hal_serial_control_init();
    mavo_hal_nvm_init();
    mavo_hal_sdmmc_init(false);
    mavo_hal_random_init();
    mavo_hal_rtc_init();
    mavo_hal_interrupt_init();
    mavo_hal_flash_init();
    mavo_hal_spi_config_init();
    mavo_hal_i2c_init();
    mavo_hal_usb_init();
    mavo_hal_sai_init();
}

void mavo_hal_deinit_early(void) {
    mavo_hal_rtc_deinit_early();
    mavo_hal_i2c_deinit_early();
    mavo_hal_resources_deinit_early();
    mavo_hal_dma_deinit_early();
    mavo_hal_bus_deinit_early();
    mavo_hal_clock_deinit_early();
}
}
