// SPI bus 1, on which the back display's controller sits (transmit only): polled transfers
// through a handle, which the thread acquires (locking the bus and setting the peripheral up
// for its device) and releases.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hal/gpio.h"
#include "stm32u5/spi.h"

#ifdef __cplusplus
typedef stm32u5::spi::Registers MavoHalSpiPeripheral;
extern "C" {
#else
typedef struct MavoHalSpiPeripheral MavoHalSpiPeripheral;
#endif

typedef enum {
    MavoHalSpiBusEventInit = 0,
    MavoHalSpiBusEventDeinit = 1,
    MavoHalSpiBusEventLock = 2,
    MavoHalSpiBusEventUnlock = 3,
    MavoHalSpiBusEventActivate = 4,
    MavoHalSpiBusEventDeactivate = 5,
} MavoHalSpiBusEvent;

typedef enum {
    MavoHalSpiBusHandleEventInit = 0,
    MavoHalSpiBusHandleEventDeinit = 1,
    MavoHalSpiBusHandleEventActivate = 2,
    MavoHalSpiBusHandleEventDeactivate = 3,
} MavoHalSpiBusHandleEvent;

// A peripheral preset, each value in the SPI register encoding (already in place).
typedef struct {
    uint32_t mode;            // CFG2 MASTER
    uint32_t transfer_dir;    // CFG2 COMM
    uint32_t data_width;      // CFG1 DSIZE
    uint32_t clk_polarity;    // CFG2 CPOL
    uint32_t clk_phase;       // CFG2 CPHA
    uint32_t nss_mode;        // CFG2 SSM (software) or SSOE (hardware output)
    uint32_t baud_prescaller; // CFG1 MBR
    uint32_t bit_order;       // CFG2 LSBFRST
    uint32_t crc_mode;        // CFG1 CRCEN
    uint32_t crc_poly;        // CRCPOLY
} MavoHalSpiBusCfg;

typedef struct MavoHalSpiBus MavoHalSpiBus;
typedef struct MavoHalSpiBusHandle MavoHalSpiBusHandle;

struct MavoHalSpiBus {
    MavoHalSpiPeripheral* spi;
    void (*callback)(MavoHalSpiBus* bus, MavoHalSpiBusEvent event);
    MavoHalSpiBusHandle* current_handle;
};

struct MavoHalSpiBusHandle {
    MavoHalSpiBus* bus;
    void (*callback)(MavoHalSpiBusHandle* handle, MavoHalSpiBusHandleEvent event);
    const GpioPin* miso; // may be null
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

extern MavoHalSpiBus mavo_hal_spi_bus_1;
extern MavoHalSpiBusHandle mavo_hal_spi_bus_handle_back_display;
extern const MavoHalSpiBusCfg mavo_hal_spi_preset_back_display;

void mavo_hal_spi_config_init_early(void);
void mavo_hal_spi_config_init(void);
void mavo_hal_spi_acquire(MavoHalSpiBusHandle* handle);
void mavo_hal_spi_release(MavoHalSpiBusHandle* handle);
// Applies `cfg` while the peripheral is disabled (otherwise does nothing).
void mavo_hal_spi_bus_set_config(MavoHalSpiBusHandle* handle, const MavoHalSpiBusCfg* cfg);
// Sends `size` bytes and waits until they are out; the timeout is not used.
bool mavo_hal_spi_bus_tx(MavoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size,
                         uint32_t timeout);

#ifdef __cplusplus
}
#endif
