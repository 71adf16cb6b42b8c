// Serial ports (USART1..3, UART4..5, USART6): polled transmission, reception through the
// port's interrupt, automatic baud-rate detection, flow control, and exclusive ownership
// through the "SerialControlDriver" thread, which also keeps the log on its port.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalSerialIdUsart1 = 0,
    MavoHalSerialIdUsart2 = 1,
    MavoHalSerialIdUsart3 = 2,
    MavoHalSerialIdUart4 = 3,
    MavoHalSerialIdUart5 = 4,
    MavoHalSerialIdUsart6 = 5,
    MavoHalSerialIdMax = 6, // no port
} MavoHalSerialId;

typedef enum {
    MavoHalSerialDirectionNone = 0,
    MavoHalSerialDirectionTx = 1,
    MavoHalSerialDirectionRx = 2,
    MavoHalSerialDirectionTxRx = 3,
} MavoHalSerialDirection;

typedef enum {
    MavoHalSerialConfigDataBits7 = 0,
    MavoHalSerialConfigDataBits8 = 1,
    MavoHalSerialConfigDataBits9 = 2,
} MavoHalSerialConfigDataBits;

typedef enum {
    MavoHalSerialConfigParityNone = 0,
    MavoHalSerialConfigParityEven = 1,
    MavoHalSerialConfigParityOdd = 2,
} MavoHalSerialConfigParity;

typedef enum {
    MavoHalSerialConfigStopBits_0_5 = 0,
    MavoHalSerialConfigStopBits_1 = 1,
    MavoHalSerialConfigStopBits_1_5 = 2,
    MavoHalSerialConfigStopBits_2 = 3,
} MavoHalSerialConfigStopBits;

typedef enum {
    MavoHalSerialHwFlowControlNone = 0,
    MavoHalSerialHwFlowControlRts = 1,
    MavoHalSerialHwFlowControlCts = 2,
    MavoHalSerialHwFlowControlRtsCts = 3,
} MavoHalSerialHwFlowControl;

// The peripheral's four auto-baud modes, in its order.
typedef enum {
    MavoHalSerialAutoBaudRateModeStartBit = 0,
    MavoHalSerialAutoBaudRateModeFallingEdge = 1,
    MavoHalSerialAutoBaudRateMode0x7FFrame = 2,
    MavoHalSerialAutoBaudRateMode0x55Frame = 3,
} MavoHalSerialAutoBaudRateMode;

typedef enum {
    MavoHalSerialRxEventData = 1,
    MavoHalSerialRxEventIdle = 2,
    MavoHalSerialRxEventFrameError = 4,
    MavoHalSerialRxEventNoiseError = 8,
    MavoHalSerialRxEventParityError = 16,
    MavoHalSerialRxEventOverrunError = 32,
} MavoHalSerialRxEvent;

typedef struct {
    MavoHalSerialId id;
    bool in_use;
} MavoHalSerialHandle;

// Runs in the port's interrupt; reads the bytes with mavo_hal_serial_rx while
// mavo_hal_serial_rx_available holds.
typedef void (*MavoHalSerialRxCallback)(MavoHalSerialHandle* handle, MavoHalSerialRxEvent events,
                                        void* context);

typedef enum {
    MavoHalSerialControlMessageTypeStop = 0,
    MavoHalSerialControlMessageTypeAcquire = 1,
    MavoHalSerialControlMessageTypeRelease = 2,
    MavoHalSerialControlMessageTypeInUse = 3,
    MavoHalSerialControlMessageTypeLogging = 4,
} MavoHalSerialControlMessageType;

// Port operations. The handle must not be null and, except for init, its port initialised.
void mavo_hal_serial_init(MavoHalSerialHandle* handle, uint32_t baud_rate);
void mavo_hal_serial_deinit(MavoHalSerialHandle* handle);
void mavo_hal_serial_suspend(MavoHalSerialHandle* handle);
void mavo_hal_serial_resume(MavoHalSerialHandle* handle);
void mavo_hal_serial_set_config(MavoHalSerialHandle* handle, MavoHalSerialConfigDataBits data_bits,
                                MavoHalSerialConfigParity parity,
                                MavoHalSerialConfigStopBits stop_bits);
bool mavo_hal_serial_is_baud_rate_supported(MavoHalSerialHandle* handle, uint32_t baud_rate);
void mavo_hal_serial_set_baud_rate(MavoHalSerialHandle* handle, uint32_t baud_rate);
uint32_t mavo_hal_serial_get_baud_rate(MavoHalSerialHandle* handle);
bool mavo_hal_serial_set_auto_baud_rate(MavoHalSerialHandle* handle,
                                        MavoHalSerialAutoBaudRateMode mode, uint32_t timeout_ms);
void mavo_hal_serial_set_hw_flow_control(MavoHalSerialHandle* handle,
                                         MavoHalSerialHwFlowControl mode);
void mavo_hal_serial_set_rx_callback(MavoHalSerialHandle* handle, MavoHalSerialRxCallback callback,
                                     void* context);
// Sends by polling; with a timeout other than forever (0xFFFFFFFF ms) it stops when the time
// is up. Returns the bytes sent.
size_t mavo_hal_serial_tx(MavoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms);
bool mavo_hal_serial_rx_available(MavoHalSerialHandle* handle);
uint8_t mavo_hal_serial_rx(MavoHalSerialHandle* handle);
void mavo_hal_serial_async_rx_start(MavoHalSerialHandle* handle, bool report_errors);
void mavo_hal_serial_async_rx_stop(MavoHalSerialHandle* handle);
void mavo_hal_serial_clear(MavoHalSerialHandle* handle, MavoHalSerialDirection direction);

// Control: every request is handled by the control thread while the caller waits.
void mavo_hal_serial_control_init(void);
MavoHalSerialHandle* mavo_hal_serial_control_acquire(MavoHalSerialId id);
void mavo_hal_serial_control_release(MavoHalSerialHandle* handle);
void mavo_hal_serial_control_set_logging_config(MavoHalSerialId id, uint32_t baud_rate);

// Waits (at most a few frame times) until the log port has sent what it holds, so that the
// last bytes before a system reset reach the line.
void mavo_hal_serial_flush_log(void);

#ifdef __cplusplus
}
#endif
