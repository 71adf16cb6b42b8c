// The image's start on the device: the C runtime (see stm32u5/c_runtime.h). Linked into every
// device image, as host/image_entry.cpp is into every image for the board.
#include "stm32u5/c_runtime.h"

#include <stdint.h>

#include "stm32u5/core.h"
#include "stm32u5/scb.h"

extern "C" {
// From the linker script.
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
extern char __tls_base[];
// The C library (picolibc): runs the preinit and init arrays; sets up and selects the
// thread-local block.
void __libc_init_array(void);
void _init_tls(void* tls);
void _set_tls(void* tls);
}

void stm32u5::start_c_runtime() {
    // Hard-float code may touch the FPU anywhere, the C library's included.
    SCB().CPACR |= scb::cpacr::Cp10Cp11Full;
    core::dsb();
    core::isb();
    for (volatile uint32_t* word = __bss_start__; word < __bss_end__; ++word) {
        *word = 0;
    }
    _init_tls(__tls_base);
    _set_tls(__tls_base);
    __libc_init_array();
}
