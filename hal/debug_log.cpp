#include "hal/debug_log.h"

#include <stddef.h>
#include <stdint.h>

#include "core/log.h"
#include "stm32u5/itm.h"

namespace {

constexpr uint32_t kLogPort = 0;

void write_trace(const uint8_t* data, size_t size, void*) {
    for (size_t i = 0; i < size; ++i) {
        while (!stm32u5::itm::port_ready(kLogPort)) {
        }
        stm32u5::itm::write_byte(kLogPort, data[i]);
    }
}

} // namespace

extern "C" void mavo_hal_debug_log_init(void) {
    mavo_log_add_handler(MavoLogHandler{write_trace, nullptr});
}
