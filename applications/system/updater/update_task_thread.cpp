// The task's worker thread: created with the task, started once, and on a successful end the
// session file deleted and the device reset.
#include "applications/system/updater/update_task.h"

#include "applications/system/updater/update_worker.h"
#include "core/check.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "hal/power.h"

namespace {

constexpr uint32_t kWorkerStackSize = 5120;

// Runs in the thread finaliser ("Init") once the worker has ended.
void update_task_worker_thread_cb(MavoThread* thread, MavoThreadState state, void* /*context*/) {
    mavo_check(thread != nullptr);
    if (state != MavoThreadStateStopped || mavo_thread_get_return_code(thread) != 0) {
        return;
    }
    updater_session_config_delete();
    mavo_delay_ms(10);
    mavo_hal_power_reset();
}

} // namespace

extern "C" {

UpdateExecutorTask* update_executor_task_alloc(void) {
    auto* task = static_cast<UpdateExecutorTask*>(pvPortMalloc(sizeof(UpdateExecutorTask)));
    update_executor_task_init(task);
    task->thread = mavo_thread_alloc_ex("UpdateWorker", kWorkerStackSize,
                                        update_executor_task_worker_general, task);
    mavo_thread_set_state_callback(task->thread, update_task_worker_thread_cb);
    return task;
}

void update_executor_task_free(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    mavo_thread_join(task->thread);
    mavo_thread_free(task->thread);
    update_executor_task_deinit(task);
    vPortFree(task);
}

void update_executor_task_start(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    mavo_check(!update_executor_task_is_running(task));
    mavo_thread_start(task->thread);
}

bool update_executor_task_is_running(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    return mavo_thread_get_state(task->thread) == MavoThreadStateRunning;
}

} // extern "C"
