#include "log_fakes.h"

#include "FreeRTOS.h"
#include "task.h"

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
BaseType_t xTaskGetSchedulerState(void) {
    return kernel.running ? taskSCHEDULER_RUNNING : taskSCHEDULER_NOT_STARTED;
}

MavoMutex* mavo_mutex_alloc(MavoMutexType type) {
    static MavoMutex mutex;
    mutex.type = type;
    return &mutex;
}

MavoStatus mavo_mutex_acquire(MavoMutex*, uint32_t) {
    kernel.mutex_calls++;
    if (kernel.in_interrupt) {
        return MavoStatusErrorISR;
    }
    if (kernel.held_by_other) {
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
