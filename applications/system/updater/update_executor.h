// The update executor service "UpdateExecutorSvc": owns the update task, starts its worker and
// shows every progress report (for now on the log, under the tag "UpdateExecutor").
#pragma once

#include <stdint.h>

#include "applications/system/updater/update_task.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t update_executor_srv(void* arg);

// The task's progress callback; runs on the worker thread.
void update_executor_task_on_progress(const char* status, UpdateExecutorTaskStage stage,
                                      uint8_t percent, void* context);

#ifdef __cplusplus
}
#endif
