// The body of the "UpdateWorker" thread: the package checked, then the main firmware into
// internal flash, the co-processor's radio stack and firmware, and the resources onto the
// card, each only when its group is active, reported through the task's one progress entry.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/system/updater/update_task.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 on success, -1 on failure (the thread's return code).
int32_t update_executor_task_worker_general(void* context);

// The firmware step: the DfuSe file checked, written into flash page by page and compared.
bool update_task_write_dfu(UpdateExecutorTask* task);
// The flash window an element may occupy: base <= address <= free end, so that an element
// whose end is exactly the end of the flash is written.
bool update_task_check_address(size_t address);

#ifdef __cplusplus
}
#endif
