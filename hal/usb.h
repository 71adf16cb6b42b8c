// The USB high-speed PHY and core, powered up and left soft-disconnected: the updater never
// enumerates.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Clocks, PHY on its 16 MHz reference, USB supply and boosters, a core reset, then VBUS
// sensing off, the B-session forced valid and the device soft-disconnected. A step that does
// not complete within 10 ms logs its error and leaves USB unusable.
void mavo_hal_usb_init(void);

#ifdef __cplusplus
}
#endif
