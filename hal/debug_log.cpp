#include "hal/debug_log.h"

#include <stddef.h>
#include <stdint.h>

#include "core/log.h"
#include "stm32u5/reg.h"

namespace {

constexpr uint32_t kItmStimulusPort0 = 0xE0000000;

void write_trace(const uint8_t* data, size_t size, void*) {
    for (size_t i = 0; i < size; ++i) {
        // A port reads 1 when it can take another byte.
        while ((stm32u5::bus_read(kItmStimulusPort0, 4) & 1u) == 0) {
        }
        stm32u5::bus_write(kItmStimulusPort0, data[i], 1);
    }
}

} // namespace

extern "C" void mavo_hal_debug_log_init(void) {
    mavo_log_add_handler(MavoLogHandler{write_trace, nullptr});
}
