#include "hal/power.h"

#include "core/kernel.h"
#include "hal/resources.h"
#include "hal/serial.h"
#include "stm32u5/pwr.h"
#include "stm32u5/rcc.h"
#include "stm32u5/scb.h"

using namespace stm32u5;

namespace {

constexpr uint32_t kCoprocessorResetMs = 20;
constexpr uint32_t kCoprocessorBootSampleMs = 150;

// Nothing in this system keeps the idle thread awake.
uint32_t insomnia = 0;

} // namespace

extern "C" void mavo_hal_power_init_super_early(void) {
    // PWR answers only with its clock on; it goes back off so the rest starts as after reset.
    const bool clock_was_off = !(RCC().AHB3ENR & rcc::ahb3enr::PWREN);
    RCC().AHB3ENR |= rcc::ahb3enr::PWREN;
    PWR().WUSCR = PWR().WUSR.read();
    for (pwr::PortPull& port : PWR().PORT) {
        port.PUCR = 0;
        port.PDCR = 0;
    }
    if (clock_was_off) {
        RCC().AHB3ENR &= ~rcc::ahb3enr::PWREN;
    }
}

extern "C" void mavo_hal_power_reset(void) {
    // A reset stops the serial ports at once: let the log's last bytes leave first.
    mavo_hal_serial_flush_log();
    const uint32_t grouping = SCB().AIRCR & scb::aircr::PRIGROUP;
    SCB().AIRCR = scb::aircr::VECTKEY.of(scb::aircr::Key) | grouping | scb::aircr::SYSRESETREQ;
    for (;;) {
    }
}

extern "C" void mavo_hal_power_reset_917(bool to_dfu) {
    mavo_hal_gpio_write(&gpio_917_swo, true);
    mavo_hal_gpio_write(&gpio_917_rst, true);
    mavo_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    mavo_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if (to_dfu) {
        mavo_hal_gpio_write(&gpio_917_swo, false);
    }
    mavo_hal_gpio_write(&gpio_917_rst, false);
    mavo_delay_ms(kCoprocessorResetMs);
    mavo_hal_gpio_write(&gpio_917_rst, true);
    if (to_dfu) {
        // The co-processor samples SWO low after its reset to enter its bootloader.
        mavo_delay_ms(kCoprocessorBootSampleMs);
    }
    mavo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    mavo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}

extern "C" bool mavo_hal_power_sleep_available(void) {
    return insomnia == 0;
}
