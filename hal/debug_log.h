// The log's way off the board until the serial ports carry it: the core's trace port.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Installs the log output handler that writes the log's bytes to ITM stimulus port 0.
void mavo_hal_debug_log_init(void);

#ifdef __cplusplus
}
#endif
