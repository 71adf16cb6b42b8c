// The clock tree: 4 MHz from the multi-speed oscillator at reset, 160 MHz from PLL1 on the
// 16 MHz crystal after set-up, and the kernel clocks of the peripherals that ask for them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoHalClockHwSdMmc12 = 0,
    MavoHalClockHwSAI1 = 1,
} MavoHalClockHW;

// Before the kernel: core clock 4 MHz, the system tick counting 1 ms without interrupt.
void mavo_hal_clock_init_early(void);
void mavo_hal_clock_deinit_early(void);
// The full tree: PLL1 at 160 MHz from the HSE, the LSE for system use, HSI and MSIK running,
// the system tick interrupting at 1 kHz.
void mavo_hal_clock_init(void);
// The kernel clock of `hw` in Hz; the clock selection and PLL1 must be as set up.
uint32_t mavo_hal_clock_get_freq(MavoHalClockHW hw);

#ifdef __cplusplus
}
#endif
