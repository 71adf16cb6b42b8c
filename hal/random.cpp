#include "hal/random.h"

#include <stdlib.h>

#include "core/check.h"
#include "core/sync.h"
#include "hal/bus.h"
#include "stm32u5/rcc.h"
#include "stm32u5/rng.h"

using namespace stm32u5;

namespace {

MavoMutex* mutex;

// One word, once neither a clock nor a seed error is current: a clock error is acknowledged,
// a seed error acknowledged and the generator's pipeline emptied.
uint32_t read_word() {
    for (;;) {
        const uint32_t status = RNG().SR;
        if (status & rng::sr::CECS) {
            RNG().SR = status & ~rng::sr::CEIS;
        }
        if (status & rng::sr::SECS) {
            RNG().SR = status & ~rng::sr::SEIS;
            for (uint32_t i = 0; i < rng::SeedErrorFlushWords; ++i) {
                (void)RNG().DR.read();
            }
        }
        if (!(status & (rng::sr::CECS | rng::sr::SECS)) && (status & rng::sr::DRDY)) {
            return RNG().DR;
        }
    }
}

} // namespace

extern "C" {

void mavo_hal_random_init(void) {
    mavo_hal_bus_enable(MavoHalBusRNG);
    RCC().CCIPR2.set_field(rcc::ccipr2::RNGSEL, rcc::ccipr2::RngHsi48);
    // The generator's clock is the 48 MHz oscillator, which nothing else starts.
    RCC().CR |= rcc::cr::HSI48ON;
    while (!RCC().CR.is_set(rcc::cr::HSI48RDY)) {
    }
    mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
    srand(mavo_hal_random_get());
}

uint32_t mavo_hal_random_get(void) {
    mavo_check(mavo_mutex_acquire(mutex, MavoWaitForever) == MavoStatusOk);
    RNG().CR |= rng::cr::RNGEN;
    const uint32_t word = read_word();
    RNG().CR &= ~rng::cr::RNGEN;
    mavo_check(mavo_mutex_release(mutex) == MavoStatusOk);
    return word;
}
}
