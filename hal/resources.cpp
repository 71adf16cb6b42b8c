#include "hal/resources.h"

#include "hal/bus.h"
#include "stm32u5/irq.h"
#include "stm32u5/nvic.h"
#include "stm32u5/scb.h"

using namespace stm32u5;

namespace {

constexpr GpioPin pin(GpioPort port, int number) {
    return {port, uint16_t(1u << number), GpioWakeupLineNone, GpioWakeupMultiplexNone};
}

constexpr uint32_t kExtiPriority = 10;

constexpr MavoHalBus kPorts[] = {MavoHalBusGPIOA, MavoHalBusGPIOB, MavoHalBusGPIOC, MavoHalBusGPIOD,
                                 MavoHalBusGPIOE, MavoHalBusGPIOF, MavoHalBusGPIOG, MavoHalBusGPIOH,
                                 MavoHalBusGPIOI, MavoHalBusGPIOJ};

} // namespace

extern "C" {

const GpioPin gpio_audio_en = pin(GpioPortH, 3);
const GpioPin gpio_i2s_sd = pin(GpioPortA, 10);
const GpioPin gpio_i2s_sck = pin(GpioPortA, 8);
const GpioPin gpio_i2s_fs = pin(GpioPortA, 9);
const GpioPin gpio_front_display_dclk_ospi_clk = pin(GpioPortB, 10);
const GpioPin gpio_front_display_le_ospi_d1 = pin(GpioPortB, 0);
const GpioPin gpio_front_display_sdi_ospi_d0 = pin(GpioPortB, 1);
const GpioPin gpio_front_display_gclk = pin(GpioPortB, 2);
const GpioPin gpio_front_display_scan_latch = pin(GpioPortA, 1);
const GpioPin gpio_front_display_scan_clk = pin(GpioPortB, 13);
const GpioPin gpio_front_display_scan_sdi = pin(GpioPortC, 1);
const GpioPin gpio_front_display_power_en = pin(GpioPortB, 12);
const GpioPin gpio_i2c_sda = pin(GpioPortB, 9);
const GpioPin gpio_i2c_scl = pin(GpioPortB, 8);
const GpioPin gpio_back_display_vcc_en = pin(GpioPortC, 0);
const GpioPin gpio_back_display_fr = pin(GpioPortC, 5);
const GpioPin gpio_back_display_dc = pin(GpioPortC, 4);
const GpioPin gpio_back_display_cs = pin(GpioPortA, 6);
const GpioPin gpio_back_display_spi_sclk = pin(GpioPortA, 5);
const GpioPin gpio_back_display_spi_sdin = pin(GpioPortA, 7);
const GpioPin gpio_log_usart_rx = pin(GpioPortC, 2);
const GpioPin gpio_log_usart_tx = pin(GpioPortC, 3);
const GpioPin gpio_ucpd_cc2 = pin(GpioPortB, 15);
const GpioPin gpio_ucpd_cc1 = pin(GpioPortA, 15);
const GpioPin gpio_usb_dp = pin(GpioPortA, 12);
const GpioPin gpio_usb_dm = pin(GpioPortA, 11);
const GpioPin gpio_sd_card_cmd = pin(GpioPortD, 2);
const GpioPin gpio_sd_card_ck = pin(GpioPortC, 12);
const GpioPin gpio_sd_card_d3 = pin(GpioPortC, 11);
const GpioPin gpio_sd_card_d2 = pin(GpioPortC, 10);
const GpioPin gpio_sd_card_d1 = pin(GpioPortC, 9);
const GpioPin gpio_sd_card_d0 = pin(GpioPortC, 8);
const GpioPin gpio_bq25798_irq = pin(GpioPortC, 6);
const GpioPin gpio_917_swo = pin(GpioPortC, 7);
const GpioPin gpio_917_rst = pin(GpioPortA, 4);
const GpioPin gpio_usart2_rx = pin(GpioPortA, 3);
const GpioPin gpio_usart2_tx = pin(GpioPortA, 2);
const GpioPin gpio_usart1_cts = pin(GpioPortB, 4);
const GpioPin gpio_usart1_rts = pin(GpioPortB, 3);
const GpioPin gpio_usart1_rx = pin(GpioPortB, 7);
const GpioPin gpio_usart1_tx = pin(GpioPortB, 6);

void mavo_hal_resources_init_early(void) {
    for (MavoHalBus port : kPorts) {
        mavo_hal_bus_enable(port);
    }
    const uint8_t priority = nvic::encode_priority(scb::priority_group(), kExtiPriority, 0);
    for (uint32_t line = 0; line < 16; ++line) {
        nvic::set_priority(irq::EXTI0 + line, priority);
        nvic::enable(irq::EXTI0 + line);
    }
}

void mavo_hal_resources_deinit_early(void) {
    for (MavoHalBus port : kPorts) {
        mavo_hal_bus_disable(port);
    }
}
}
