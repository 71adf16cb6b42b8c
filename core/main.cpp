// The start-up, top to bottom: from the reset entry (core/startup.cpp) to the running services.
// The runtime and the HAL come up in stages that depend on each other, so their order lives
// here, in one place, above both.
#include "core/check.h"
#include "core/morvik.h"
#include "core/thread.h"
#include "hal/hal.h"

namespace {
constexpr uint32_t kInitStackSize = 4096;
}

extern "C" {

// No thread yet: the board's wake-up state, the runtime, the early hardware, then the kernel
// with the "Init" thread as its first task.
int main(void) {
    mavo_hal_init_super_early();
    mavo_init();
    mavo_hal_init_early();
    MavoThread* init = mavo_thread_alloc_ex("Init", kInitStackSize, init_task, nullptr);
    mavo_thread_set_priority(init, MavoThreadPriorityInit);
    mavo_thread_start(init);
    mavo_run();
    mavo_crash("Kernel is Dead");
}

// "Init": the rest of the hardware, the version block, the services and start-up hooks; then
// it becomes the scrubber that finalises every thread that ends.
int32_t init_task(void*) {
    mavo_hal_init();
    morvik_init();
    mavo_thread_set_current_priority(MavoThreadPriorityHighest);
    mavo_background();
}
}
