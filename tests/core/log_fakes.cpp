#include "log_fakes.h"

FakeKernel kernel;

struct MavoMutex {
    MavoMutexType type;
};

extern "C" {

uint32_t mavo_get_tick(void) {
    return kernel.tick;
}
bool mavo_kernel_is_running(void) {
    return kernel.running;
}
bool mavo_kernel_is_irq_or_masked(void) {
    return kernel.in_interrupt;
}

MavoMutex* mavo_mutex_alloc(MavoMutexType type) {
    static MavoMutex mutex;
    mutex.type = type;
    return &mutex;
}

MavoStatus mavo_mutex_acquire(MavoMutex*, uint32_t timeout) {
    kernel.mutex_calls++;
    if (kernel.in_interrupt) {
        return MavoStatusErrorISR;
    }
    if (kernel.held_by_other) {
        if (timeout != 0) {
            kernel.blocking_takes_while_held++;
        }
        return MavoStatusErrorResource;
    }
    kernel.mutex_depth++;
    return MavoStatusOk;
}

MavoStatus mavo_mutex_release(MavoMutex*) {
    if (kernel.mutex_depth == 0) {
        return MavoStatusErrorResource;
    }
    kernel.mutex_depth--;
    return MavoStatusOk;
}

MavoThreadId mavo_mutex_get_owner(MavoMutex*) {
    static int some_thread;
    return kernel.held_by_other || kernel.mutex_depth > 0 ? &some_thread : nullptr;
}
}
