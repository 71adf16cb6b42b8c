// Words from the hardware random number generator, one caller at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Clocks the generator, creates its lock and seeds the C library's sequence with one word.
void mavo_hal_random_init(void);
uint32_t mavo_hal_random_get(void);

#ifdef __cplusplus
}
#endif
