// Critical sections that work the same from threads, from interrupts and before the kernel
// runs, and kernel time: tick, delays, and the in-interrupt-or-masked test.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t isrm; // interrupt mask level saved when entered from interrupt context
    bool from_isr;
    bool kernel_running;
} __MavoCriticalInfo;

__MavoCriticalInfo __mavo_critical_enter(void);
void __mavo_critical_exit(__MavoCriticalInfo info);

bool mavo_kernel_is_irq_or_masked(void);
bool mavo_kernel_is_running(void);

uint32_t mavo_get_tick(void);
uint32_t mavo_ms_to_ticks(uint32_t ms);
void mavo_delay_tick(uint32_t ticks);
void mavo_delay_ms(uint32_t ms);
void mavo_delay_us(uint32_t us);

#ifdef __cplusplus
}

namespace mavo {
// Scoped critical section.
class CriticalSection {
  public:
    CriticalSection() : info_(__mavo_critical_enter()) {}
    ~CriticalSection() { __mavo_critical_exit(info_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
    __MavoCriticalInfo info_;
};
} // namespace mavo
#endif
