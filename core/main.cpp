// The first code after the reset entry: early hardware, the runtime, the "Init" thread, and
// the kernel.
#include "core/check.h"
#include "core/morvik.h"
#include "core/thread.h"
#include "hal/hal.h"

namespace {
constexpr uint32_t kInitStackSize = 4096;
}

extern "C" int main(void) {
    mavo_hal_init_super_early();
    mavo_init();
    mavo_hal_init_early();
    MavoThread* init = mavo_thread_alloc_ex("Init", kInitStackSize, init_task, nullptr);
    mavo_thread_set_priority(init, MavoThreadPriorityInit);
    mavo_thread_start(init);
    mavo_run();
    mavo_crash("Kernel is Dead");
}
