// I2C bus 1, on which the charger sits: polled, mutex-guarded transfers. A thread acquires
// a handle (locking and powering the bus and setting the peripheral up for the device),
// transfers, and releases it. Addresses are 8-bit: the 7-bit address shifted left by one.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "stm32u5/i2c.h"

#ifdef __cplusplus
typedef stm32u5::i2c::Registers MavoHalI2cPeripheral;
extern "C" {
#else
typedef struct MavoHalI2cPeripheral MavoHalI2cPeripheral;
#endif

typedef enum {
    MavoHalI2cBusEventInit = 0,
    MavoHalI2cBusEventDeinit = 1,
    MavoHalI2cBusEventLock = 2,
    MavoHalI2cBusEventUnlock = 3,
    MavoHalI2cBusEventActivate = 4,
    MavoHalI2cBusEventDeactivate = 5,
} MavoHalI2cBusEvent;

typedef enum {
    MavoHalI2cBusHandleEventActivate = 0,
    MavoHalI2cBusHandleEventDeactivate = 1,
} MavoHalI2cBusHandleEvent;

typedef enum {
    MavoHalI2cBeginStart = 0,
    MavoHalI2cBeginRestart = 1,
    MavoHalI2cBeginResume = 2,
} MavoHalI2cBegin;

typedef enum {
    MavoHalI2cEndStop = 0,
    MavoHalI2cEndAwaitRestart = 1,
    MavoHalI2cEndPause = 2,
} MavoHalI2cEnd;

typedef struct MavoHalI2cBus MavoHalI2cBus;
typedef struct MavoHalI2cBusHandle MavoHalI2cBusHandle;

typedef void (*MavoHalI2cBusEventCallback)(MavoHalI2cBus* bus, MavoHalI2cBusEvent event);
typedef void (*MavoHalI2cBusHandleEventCallback)(MavoHalI2cBusHandle* handle,
                                                 MavoHalI2cBusHandleEvent event);

struct MavoHalI2cBus {
    MavoHalI2cPeripheral* i2c;
    MavoHalI2cBusHandle* current_handle; // null when free
    MavoHalI2cBusEventCallback callback;
};

struct MavoHalI2cBusHandle {
    MavoHalI2cBus* bus;
    MavoHalI2cBusHandleEventCallback callback;
};

extern MavoHalI2cBus mavo_hal_i2c_bus_1;
extern MavoHalI2cBusHandle mavo_hal_i2c_handle_1;

void mavo_hal_i2c_init_early(void);
void mavo_hal_i2c_deinit_early(void);
void mavo_hal_i2c_init(void);

void mavo_hal_i2c_acquire(MavoHalI2cBusHandle* handle);
void mavo_hal_i2c_release(MavoHalI2cBusHandle* handle);

bool mavo_hal_i2c_tx_ext(MavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit,
                         const uint8_t* data, size_t size, MavoHalI2cBegin begin, MavoHalI2cEnd end,
                         uint32_t timeout);
bool mavo_hal_i2c_rx_ext(MavoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data,
                         size_t size, MavoHalI2cBegin begin, MavoHalI2cEnd end, uint32_t timeout);
bool mavo_hal_i2c_tx(MavoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout);
bool mavo_hal_i2c_trx(MavoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx,
                      size_t tx_size, uint8_t* rx, size_t rx_size, uint32_t timeout);
bool mavo_hal_i2c_read_reg_8(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                             uint8_t* data, uint32_t timeout);
bool mavo_hal_i2c_read_mem(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr,
                           uint8_t* data, size_t len, uint32_t timeout);
bool mavo_hal_i2c_write_reg_8(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                              uint8_t value, uint32_t timeout);
bool mavo_hal_i2c_write_reg_16(MavoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                               uint16_t value, uint32_t timeout);

#ifdef __cplusplus
}
#endif
