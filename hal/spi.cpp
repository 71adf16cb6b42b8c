#include "hal/spi.h"

#include "core/check.h"
#include "core/log.h"
#include "core/sync.h"
#include "hal/bus.h"
#include "hal/resources.h"

using namespace stm32u5;

namespace {

constexpr const char* kTag = "MavoHalSpiConfig";

MavoMutex* g_bus_1_mutex;

void bus_1_event(MavoHalSpiBus* bus, MavoHalSpiBusEvent event) {
    switch (event) {
    case MavoHalSpiBusEventInit:
        g_bus_1_mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case MavoHalSpiBusEventDeinit:
        mavo_mutex_free(g_bus_1_mutex);
        g_bus_1_mutex = nullptr;
        break;
    case MavoHalSpiBusEventLock:
        mavo_check(mavo_mutex_acquire(g_bus_1_mutex, MavoWaitForever) == MavoStatusOk);
        break;
    case MavoHalSpiBusEventUnlock:
        mavo_check(mavo_mutex_release(g_bus_1_mutex) == MavoStatusOk);
        break;
    case MavoHalSpiBusEventActivate:
        mavo_hal_bus_enable(MavoHalBusSPI1);
        break;
    case MavoHalSpiBusEventDeactivate:
        mavo_hal_bus_disable(MavoHalBusSPI1);
        break;
    }
}

void back_display_event(MavoHalSpiBusHandle* handle, MavoHalSpiBusHandleEvent event) {
    spi::Registers& r = *handle->bus->spi;
    switch (event) {
    case MavoHalSpiBusHandleEventInit:
        mavo_hal_gpio_write(handle->cs, true);
        mavo_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        mavo_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo,
                              GpioSpeedMedium, GpioAltFn5SPI1);
        mavo_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                              GpioAltFn5SPI1);
        break;
    case MavoHalSpiBusHandleEventDeinit:
        mavo_hal_gpio_write(handle->cs, true);
        mavo_hal_gpio_init_simple(handle->cs, GpioModeAnalog);
        break;
    case MavoHalSpiBusHandleEventActivate:
        mavo_hal_spi_bus_set_config(handle, &mavo_hal_spi_preset_back_display);
        r.CR1 |= spi::cr1::SPE;
        r.CR1 |= spi::cr1::CSTART;
        mavo_hal_gpio_write(handle->cs, false);
        break;
    case MavoHalSpiBusHandleEventDeactivate:
        mavo_hal_gpio_write(handle->cs, true);
        r.CR1 &= ~spi::cr1::SPE;
        break;
    }
}

} // namespace

extern "C" {

MavoHalSpiBus mavo_hal_spi_bus_1 = {&SPI1(), bus_1_event, nullptr};
MavoHalSpiBusHandle mavo_hal_spi_bus_handle_back_display = {
    &mavo_hal_spi_bus_1,         back_display_event,          nullptr,
    &gpio_back_display_spi_sdin, &gpio_back_display_spi_sclk, &gpio_back_display_cs};

// Master, simplex transmitter, 8-bit frames, clock idle high, data on the second edge,
// software chip select, clock / 2, MSB first, CRC off (polynomial 7).
const MavoHalSpiBusCfg mavo_hal_spi_preset_back_display = {
    .mode = spi::cfg2::MASTER,
    .transfer_dir = spi::cfg2::COMM.of(spi::cfg2::CommSimplexTx),
    .data_width = spi::cfg1::DSIZE.of(8 - 1),
    .clk_polarity = spi::cfg2::CPOL,
    .clk_phase = spi::cfg2::CPHA,
    .nss_mode = spi::cfg2::SSM,
    .baud_prescaller = spi::cfg1::MBR.of(0),
    .bit_order = 0,
    .crc_mode = 0,
    .crc_poly = 7,
};

void mavo_hal_spi_config_init_early(void) {
    mavo_hal_spi_bus_1.callback(&mavo_hal_spi_bus_1, MavoHalSpiBusEventInit);
    mavo_hal_spi_bus_handle_back_display.callback(&mavo_hal_spi_bus_handle_back_display,
                                                  MavoHalSpiBusHandleEventInit);
}

void mavo_hal_spi_config_init(void) {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Init OK");
}

void mavo_hal_spi_acquire(MavoHalSpiBusHandle* handle) {
    mavo_check(handle != nullptr);
    MavoHalSpiBus* bus = handle->bus;
    bus->callback(bus, MavoHalSpiBusEventLock);
    bus->callback(bus, MavoHalSpiBusEventActivate);
    mavo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    handle->callback(handle, MavoHalSpiBusHandleEventActivate);
}

void mavo_hal_spi_release(MavoHalSpiBusHandle* handle) {
    mavo_check(handle != nullptr);
    MavoHalSpiBus* bus = handle->bus;
    mavo_check(bus->current_handle == handle);
    handle->callback(handle, MavoHalSpiBusHandleEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, MavoHalSpiBusEventDeactivate);
    bus->callback(bus, MavoHalSpiBusEventUnlock);
}

void mavo_hal_spi_bus_set_config(MavoHalSpiBusHandle* handle, const MavoHalSpiBusCfg* cfg) {
    spi::Registers& r = *handle->bus->spi;
    if (r.CR1 & spi::cr1::SPE) {
        return;
    }
    r.CFG1.modify(spi::cfg1::MBR | spi::cfg1::CRCEN | spi::cfg1::DSIZE,
                  cfg->baud_prescaller | cfg->crc_mode | cfg->data_width);
    if ((cfg->nss_mode & spi::cfg2::SSM) && (cfg->mode & spi::cfg2::MASTER)) {
        r.CR1 |= spi::cr1::SSI;
    }
    r.CFG2.modify(spi::cfg2::SSM | spi::cfg2::SSOE | spi::cfg2::CPOL | spi::cfg2::CPHA |
                      spi::cfg2::LSBFRST | spi::cfg2::MASTER | spi::cfg2::COMM,
                  cfg->nss_mode | cfg->clk_polarity | cfg->clk_phase | cfg->bit_order | cfg->mode |
                      cfg->transfer_dir);
    // The half-duplex direction follows the transfer direction (transmit for simplex TX).
    const bool transmit = spi::cfg2::COMM.in(cfg->transfer_dir) == spi::cfg2::CommSimplexTx;
    r.CR1.modify(spi::cr1::HDDIR, transmit ? spi::cr1::HDDIR.mask : 0);
    if (cfg->crc_mode) {
        r.CRCPOLY = cfg->crc_poly;
    }
}

bool mavo_hal_spi_bus_tx(MavoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size,
                         uint32_t timeout) {
    (void)timeout;
    mavo_check(handle != nullptr && handle->bus->current_handle == handle);
    mavo_check(buffer != nullptr);
    mavo_check(size != 0);
    spi::Registers& r = *handle->bus->spi;
    for (size_t i = 0; i < size; ++i) {
        while (!(r.SR & spi::sr::TXP)) {
        }
        bus_write(device_address(&r.TXDR), buffer[i], 1);
    }
    while (!(r.SR & spi::sr::TXC)) {
    }
    r.IFCR = spi::ifcr::OVRC;
    return true;
}

} // extern "C"
