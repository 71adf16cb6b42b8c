// The worker's resources step: the files and folders the previous install listed in
// "/ext/Manifest" removed, then the package's archive unpacked into /ext.
#pragma once

#include <stdbool.h>

#include "applications/system/updater/update_task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_RESOURCE_MANIFEST_PATH "/ext/Manifest"

// True when the Resources group is inactive or the archive unpacked.
bool update_task_update_resources(UpdateExecutorTask* task);
// Removes what the old manifest lists (files forwards, folders backwards); never fails.
void update_task_cleanup_resources(UpdateExecutorTask* task);

#ifdef __cplusplus
}
#endif
