// One update run: the package and session file loaded, the parts of the device to update
// chosen, and every step of the worker turned into one progress report (stage, percentage in
// the stage, overall percentage weighted by how long each stage takes, status text).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mavo_string.h"
#include "toolbox/storage_link.h"
#include "toolbox/update_lib/update_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_SESSION_FILE_PATH "/ext/.update_session.json"

typedef enum {
    UpdateExecutorTaskStageProgress = 0,
    UpdateExecutorTaskStageReadManifest = 1,
    UpdateExecutorTaskStageValidateDFUImage = 2,
    UpdateExecutorTaskStageFlashWrite = 3,
    UpdateExecutorTaskStageFlashValidate = 4,
    UpdateExecutorTaskStage917RadioWrite = 5,
    UpdateExecutorTaskStage917RadioInstall = 6,
    UpdateExecutorTaskStage917Write = 7,
    UpdateExecutorTaskStage917Install = 8,
    UpdateExecutorTaskStageResourcesFileCleanup = 9,
    UpdateExecutorTaskStageResourcesDirCleanup = 10,
    UpdateExecutorTaskStageResourcesFileUnpack = 11,
    UpdateExecutorTaskStageCompleted = 12,
    UpdateExecutorTaskStageError = 13,
    UpdateExecutorTaskStageMAX = 14,
} UpdateExecutorTaskStage;

typedef enum {
    UpdateExecutorTaskStageGroupMisc = 0,
    UpdateExecutorTaskStageGroupPrepare = 2,
    UpdateExecutorTaskStageGroupFirmware = 4,
    UpdateExecutorTaskStageGroup917Radio = 8,
    UpdateExecutorTaskStageGroup917 = 16,
    UpdateExecutorTaskStageGroupResources = 32,
} UpdateExecutorTaskStageGroup;

typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t overall_progress;
    uint8_t stage_progress;
    MavoString* status;
    uint32_t groups;
    uint32_t total_progress_points;
    uint32_t completed_stages_points;
} UpdateExecutorTaskState;

typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
} UpdaterSessionConfig;

typedef void (*UpdateExecutorTaskProgressCallback)(const char* status,
                                                   UpdateExecutorTaskStage stage, uint8_t percent,
                                                   void* context);

typedef struct MavoThread MavoThread;

typedef struct {
    UpdateExecutorTaskState state;
    UpdateConfig* config;
    UpdaterSessionConfig session_config;
    MavoThread* thread;
    Storage* storage;
    File* file;
    UpdateExecutorTaskProgressCallback status_change_callback;
    void* status_change_callback_context;
} UpdateExecutorTask;

const char* update_task_stage_descr(UpdateExecutorTaskStage stage);
// The error text for a failure in `stage` at `percent` ("Unknown error" outside the table).
const char* update_task_error_detail(UpdateExecutorTaskStage stage, uint8_t percent);

// A task with its worker thread "UpdateWorker" created, not started
// (update_task_thread.cpp); on success the worker's end deletes the session file and resets
// the device.
UpdateExecutorTask* update_executor_task_alloc(void);
// Joins the worker first.
void update_executor_task_free(UpdateExecutorTask* task);
void update_executor_task_start(UpdateExecutorTask* task);
bool update_executor_task_is_running(UpdateExecutorTask* task);

// The fields that need no thread (state, config, storage, file), for the above and for tests
// that run the task's steps without a worker.
void update_executor_task_init(UpdateExecutorTask* task);
void update_executor_task_deinit(UpdateExecutorTask* task);

void update_executor_task_set_progress_callback(UpdateExecutorTask* task,
                                                UpdateExecutorTaskProgressCallback callback,
                                                void* context);
const UpdateExecutorTaskState* update_executor_task_get_state(const UpdateExecutorTask* task);
// The one entry of every progress report.
void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage,
                                       uint8_t progress);
bool update_executor_task_parse_manifest(UpdateExecutorTask* task);
bool update_executor_task_open_file(UpdateExecutorTask* task, const MavoString* filename);

bool updater_session_config_load(UpdaterSessionConfig* config);
bool updater_session_config_delete(void);

#ifdef __cplusplus
}
#endif
