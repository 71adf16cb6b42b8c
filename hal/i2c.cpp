#include "hal/i2c.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/sync.h"
#include "hal/bus.h"
#include "hal/gpio.h"
#include "hal/resources.h"
#include "hal/stopwatch.h"
#include "stm32u5/rcc.h"

using namespace stm32u5;

namespace {

constexpr const char* kTag = "MavoHalI2c";
constexpr uint32_t kTiming = 0x10F02A89;

MavoMutex* g_bus_1_mutex;

void set_pins(GpioMode mode) {
    mavo_hal_gpio_init_ex(&gpio_i2c_sda, mode, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
    mavo_hal_gpio_init_ex(&gpio_i2c_scl, mode, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
}

void bus_1_event(MavoHalI2cBus* bus, MavoHalI2cBusEvent event) {
    switch (event) {
    case MavoHalI2cBusEventInit:
        g_bus_1_mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case MavoHalI2cBusEventDeinit:
        mavo_mutex_free(g_bus_1_mutex);
        g_bus_1_mutex = nullptr;
        break;
    case MavoHalI2cBusEventLock:
        mavo_check(mavo_mutex_acquire(g_bus_1_mutex, MavoWaitForever) == MavoStatusOk);
        break;
    case MavoHalI2cBusEventUnlock:
        mavo_check(mavo_mutex_release(g_bus_1_mutex) == MavoStatusOk);
        break;
    case MavoHalI2cBusEventActivate: {
        mavo::CriticalSection critical;
        mavo_hal_bus_enable(MavoHalBusI2C1);
        RCC().CCIPR1.modify(rcc::ccipr1::I2C1SEL, rcc::ccipr1::I2C1SEL.of(rcc::ccipr1::SelPclk));
        break;
    }
    case MavoHalI2cBusEventDeactivate:
        mavo_hal_bus_disable(MavoHalBusI2C1);
        break;
    }
}

void handle_1_event(MavoHalI2cBusHandle* handle, MavoHalI2cBusHandleEvent event) {
    i2c::Registers& r = *handle->bus->i2c;
    switch (event) {
    case MavoHalI2cBusHandleEventActivate:
        set_pins(GpioModeAltFunctionOpenDrain);
        // I2C mode: the timing, analog filter on, no digital filter, own address 0 with
        // acknowledge, 7-bit; then automatic end, no second address, no general call, clock
        // stretching allowed.
        r.CR1 &= ~i2c::cr1::PE;
        r.TIMINGR = kTiming;
        r.CR1.modify(i2c::cr1::ANFOFF | i2c::cr1::DNF, 0);
        r.OAR1 = 0;
        r.CR1 |= i2c::cr1::PE;
        r.CR2.modify(i2c::cr2::NACK, i2c::cr2::AUTOEND);
        r.OAR2 &= ~i2c::oar2::OA2EN;
        r.CR1.modify(i2c::cr1::GCEN | i2c::cr1::NOSTRETCH, 0);
        break;
    case MavoHalI2cBusHandleEventDeactivate:
        r.CR1 &= ~i2c::cr1::PE;
        mavo_hal_gpio_init(&gpio_i2c_sda, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
        mavo_hal_gpio_init(&gpio_i2c_scl, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
        mavo_hal_gpio_write(&gpio_i2c_sda, true);
        mavo_hal_gpio_write(&gpio_i2c_scl, true);
        mavo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        mavo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
        break;
    }
}

void clear_stop(i2c::Registers& r) {
    r.ICR = i2c::icr::STOPCF;
}

bool transaction(MavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* rx,
                 const uint8_t* tx, size_t size, bool read, MavoHalI2cBegin begin,
                 MavoHalI2cEnd end, uint32_t timeout) {
    mavo_check(handle != nullptr && handle->bus->current_handle == handle);
    i2c::Registers& r = *handle->bus->i2c;
    mavo::hal::Stopwatch stopwatch;
    const uint64_t limit_us = uint64_t(timeout) * 1000;

    uint32_t start_bits = 0;
    if (begin == MavoHalI2cBeginStart) {
        start_bits = i2c::cr2::START;
    } else if (begin == MavoHalI2cBeginRestart) {
        start_bits = i2c::cr2::START | (read && ten_bit ? i2c::cr2::HEAD10R.mask : 0);
    }
    uint32_t end_bits = 0;
    if (end == MavoHalI2cEndStop) {
        end_bits = i2c::cr2::AUTOEND;
    } else if (end == MavoHalI2cEndPause) {
        end_bits = i2c::cr2::RELOAD;
    }
    if (begin == MavoHalI2cBeginStart) {
        while (r.ISR & i2c::isr::BUSY) {
            if (stopwatch.expired(limit_us)) {
                return false;
            }
        }
    }
    size_t done = 0;
    bool first = true;
    do {
        const size_t chunk = size - done > i2c::MaxChunk ? i2c::MaxChunk : size - done;
        const bool last = done + chunk == size;
        r.CR2 = i2c::cr2::SADD.of(address) | (ten_bit ? i2c::cr2::ADD10.mask : 0) |
                (read ? i2c::cr2::RD_WRN.mask : 0) | i2c::cr2::NBYTES.of(uint32_t(chunk)) |
                (last ? end_bits : i2c::cr2::RELOAD.mask) | (first ? start_bits : 0);
        size_t moved = 0;
        while (moved < chunk) {
            const uint32_t status = r.ISR;
            if (read && (status & i2c::isr::RXNE)) {
                rx[done + moved++] = uint8_t(r.RXDR);
            } else if (!read && (status & i2c::isr::TXIS)) {
                r.TXDR = tx[done + moved++];
            } else {
                // Aborted (a stop without the transfer complete: the device did not
                // acknowledge), or out of time.
                const bool aborted =
                    (status & i2c::isr::STOPF) && !(status & (i2c::isr::TC | i2c::isr::TCR));
                if (aborted || stopwatch.expired(limit_us)) {
                    break;
                }
            }
        }
        if (moved < chunk) {
            clear_stop(r);
            return false;
        }
        const uint32_t until = last && end == MavoHalI2cEndStop ? i2c::isr::STOPF.mask
                                                                : (i2c::isr::TC | i2c::isr::TCR);
        while (!(r.ISR & until)) {
            if (stopwatch.expired(limit_us)) {
                clear_stop(r);
                return false;
            }
        }
        clear_stop(r);
        done += chunk;
        first = false;
    } while (done < size);
    return true;
}

} // namespace

extern "C" {

MavoHalI2cBus mavo_hal_i2c_bus_1 = {&I2C1(), nullptr, bus_1_event};
MavoHalI2cBusHandle mavo_hal_i2c_handle_1 = {&mavo_hal_i2c_bus_1, handle_1_event};

void mavo_hal_i2c_init_early(void) {
    mavo_hal_i2c_bus_1.callback(&mavo_hal_i2c_bus_1, MavoHalI2cBusEventInit);
}

void mavo_hal_i2c_deinit_early(void) {
    mavo_hal_i2c_bus_1.callback(&mavo_hal_i2c_bus_1, MavoHalI2cBusEventDeinit);
}

void mavo_hal_i2c_init(void) {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Init OK");
}

void mavo_hal_i2c_acquire(MavoHalI2cBusHandle* handle) {
    mavo_check(handle != nullptr);
    MavoHalI2cBus* bus = handle->bus;
    bus->callback(bus, MavoHalI2cBusEventLock);
    mavo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    bus->callback(bus, MavoHalI2cBusEventActivate);
    handle->callback(handle, MavoHalI2cBusHandleEventActivate);
}

void mavo_hal_i2c_release(MavoHalI2cBusHandle* handle) {
    mavo_check(handle != nullptr);
    MavoHalI2cBus* bus = handle->bus;
    mavo_check(bus->current_handle == handle);
    handle->callback(handle, MavoHalI2cBusHandleEventDeactivate);
    bus->callback(bus, MavoHalI2cBusEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, MavoHalI2cBusEventUnlock);
}

bool mavo_hal_i2c_tx_ext(MavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit,
                         const uint8_t* data, size_t size, MavoHalI2cBegin begin, MavoHalI2cEnd end,
                         uint32_t timeout) {
    return transaction(handle, address, ten_bit, nullptr, data, size, false, begin, end, timeout);
}

bool mavo_hal_i2c_rx_ext(MavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data,
                         size_t size, MavoHalI2cBegin begin, MavoHalI2cEnd end, uint32_t timeout) {
    return transaction(handle, address, ten_bit, data, nullptr, size, true, begin, end, timeout);
}

bool mavo_hal_i2c_tx(MavoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout) {
    mavo_check(timeout != 0);
    return mavo_hal_i2c_tx_ext(handle, address, false, data, size, MavoHalI2cBeginStart,
                               MavoHalI2cEndStop, timeout);
}

bool mavo_hal_i2c_trx(MavoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx,
                      size_t tx_size, uint8_t* rx, size_t rx_size, uint32_t timeout) {
    return mavo_hal_i2c_tx_ext(handle, address, false, tx, tx_size, MavoHalI2cBeginStart,
                               MavoHalI2cEndAwaitRestart, timeout) &&
           mavo_hal_i2c_rx_ext(handle, address, false, rx, rx_size, MavoHalI2cBeginRestart,
                               MavoHalI2cEndStop, timeout);
}

bool mavo_hal_i2c_read_reg_8(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                             uint8_t* data, uint32_t timeout) {
    mavo_check(handle != nullptr);
    return mavo_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout);
}

bool mavo_hal_i2c_read_mem(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr,
                           uint8_t* data, size_t len, uint32_t timeout) {
    mavo_check(handle != nullptr);
    return mavo_hal_i2c_trx(handle, address, &mem_addr, 1, data, len, timeout);
}

bool mavo_hal_i2c_write_reg_8(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                              uint8_t value, uint32_t timeout) {
    mavo_check(handle != nullptr);
    const uint8_t data[2] = {reg, value};
    return mavo_hal_i2c_tx(handle, address, data, sizeof data, timeout);
}

bool mavo_hal_i2c_write_reg_16(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                               uint16_t value, uint32_t timeout) {
    mavo_check(handle != nullptr);
    const uint8_t data[3] = {reg, uint8_t(value >> 8), uint8_t(value)};
    return mavo_hal_i2c_tx(handle, address, data, sizeof data, timeout);
}

} // extern "C"
