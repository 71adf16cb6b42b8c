/*
 * Keeps the state of an update: which stage runs, how far it is, and what text and overall
 * percentage to show. Parsing the manifest combines the session's choices with the files the
 * package names into a mask of active groups, and the weights of the stages in those groups become
 * the scale for overall progress. Later reports are measured against that scale and handed to one
 * callback. The stage and percentage last reported also identify a failure, so steps must report
 * before they attempt something.
 */
#include "applications/system/updater/update_task.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "hal/version.h"
#include "toolbox/update_lib/json_config.h"

namespace {

constexpr const char* kTag = "UpdExecWorker";

// `weight` is a stage's share of the overall progress relative to the other active stages, not a
// percentage.
struct StageInfo {
    const char* descr;
    uint8_t group;
    uint8_t weight;
};

// Indexed by stage number, so the rows must keep the order of the stages; points_below also
// depends on it when it sums the earlier rows.
constexpr StageInfo kStages[UpdateExecutorTaskStageMAX] = {
    {"...", UpdateExecutorTaskStageGroupMisc, 0},
    {"Loading update manifest", UpdateExecutorTaskStageGroupPrepare, 0},
    {"Checking DFU file", UpdateExecutorTaskStageGroupFirmware, 13},
    {"Writing flash", UpdateExecutorTaskStageGroupFirmware, 8},
    {"Validating flash", UpdateExecutorTaskStageGroupFirmware, 7},
    {"Writing 917 Radio FW", UpdateExecutorTaskStageGroup917Radio, 149},
    {"Installing 917 Radio FW", UpdateExecutorTaskStageGroup917Radio, 52},
    {"Writing 917 FW", UpdateExecutorTaskStageGroup917, 54},
    {"Installing 917 FW", UpdateExecutorTaskStageGroup917, 19},
    {"Cleaning up files", UpdateExecutorTaskStageGroupResources, 21},
    {"Cleaning up folders", UpdateExecutorTaskStageGroupResources, 14},
    {"Extracting resources", UpdateExecutorTaskStageGroupResources, 73},
    {"Restarting...", UpdateExecutorTaskStageGroupMisc, 1},
    {"Error", UpdateExecutorTaskStageGroupMisc, 1},
};

// Maps a stage and an inclusive percentage range to a message. The percentage tells apart the
// different checks made within one stage.
struct ErrorDetail {
    uint8_t stage;
    uint8_t min;
    uint8_t max;
    const char* text;
};

// The ranges for stage 1 match the percentages update_executor_task_parse_manifest reports: a
// failure after 15 falls in 10 to 19 and reads "Manifest pointer error". Changing a percentage
// there means changing its range here.
constexpr ErrorDetail kErrors[] = {
    {1, 0, 9, "HW version mismatch"},
    {1, 10, 19, "Manifest pointer error"},
    {1, 20, 34, "Manifest load error"},
    {1, 35, 44, "Invalid manifest"},
    {1, 55, 64, "No DFU file"},
    {1, 65, 74, "No 917 FW file"},
    {1, 75, 84, "No NWP FW file"},
    {1, 85, 100, "No Resources file"},
    {7, 0, 100, "917 FW write error"},
    {8, 0, 100, "917 FW install error"},
    {5, 0, 100, "NWP write error"},
    {6, 0, 100, "NWP install error"},
    {2, 0, 0, "Failed to open DFU file"},
    {2, 1, 97, "DFU file read error"},
    {2, 98, 100, "DFU file CRC mismatch"},
    {3, 0, 100, "Flash write error"},
    {4, 0, 100, "Flash compare error"},
    {9, 0, 100, "SD cleanup error"},
    {10, 0, 100, "SD rmdir error"},
    {11, 0, 100, "SD unpack error"},
};

// Stages numbered above Error count as errors too.
bool is_error(UpdateExecutorTaskStage stage) {
    return stage >= UpdateExecutorTaskStageError;
}

bool active(const UpdateExecutorTaskState& s, int stage) {
    return (kStages[stage].group & s.groups) != 0;
}

// Sums the weights of active stages before `stage`, leaving out the stage itself. With only the
// firmware group chosen, stage 3 has 13 points below it and the total is 13 + 8 + 7 = 28.
uint32_t points_below(const UpdateExecutorTaskState& s, int stage) {
    uint32_t points = 0;
    for (int i = 0; i < stage; ++i) {
        points += active(s, i) ? kStages[i].weight : 0;
    }
    return points;
}

// Needs a loaded manifest and a loaded session configuration. A group becomes active only when the
// session asks for it and the manifest gives a path for it.
void compute_groups(UpdateExecutorTask* task) {
    const UpdateManifest* m = update_config_get_manifest(task->config);
    const UpdaterSessionConfig& session = task->session_config;
    auto has = [m](UpdateManifestPath p) {
        return !mavo_string_empty(updater_manifest_get_path(m, p));
    };
    UpdateExecutorTaskState& s = task->state;
    // Prepare is always active but its stage weighs nothing. The Misc group is not added to the
    // mask here.
    s.groups = UpdateExecutorTaskStageGroupPrepare;
    if (session.do_update_u5_firmware && has(UpdateManifestPathDfu)) {
        s.groups |= UpdateExecutorTaskStageGroupFirmware;
    }
    if (session.do_update_917_firmware && has(UpdateManifestPath917)) {
        s.groups |= UpdateExecutorTaskStageGroup917;
    }
    if (session.do_update_917_radio_stack && has(UpdateManifestPath917Radio)) {
        s.groups |= UpdateExecutorTaskStageGroup917Radio;
    }
    if (session.do_update_resources && has(UpdateManifestPathResources)) {
        s.groups |= UpdateExecutorTaskStageGroupResources;
    }
    s.total_progress_points = points_below(s, UpdateExecutorTaskStageMAX);
}

bool exists_if_active(UpdateExecutorTask* task, uint32_t group, UpdateManifestPath path) {
    // An inactive group passes, so a file the update will not use cannot make it fail.
    if ((task->state.groups & group) == 0) {
        return true;
    }
    const UpdateManifest* m = update_config_get_manifest(task->config);
    return storage_file_exists(task->storage,
                               mavo_string_get_cstr(updater_manifest_get_path(m, path)));
}

} // namespace

extern "C" {

const char* update_task_stage_descr(UpdateExecutorTaskStage stage) {
    return stage < UpdateExecutorTaskStageMAX ? kStages[stage].descr : "Error";
}

const char* update_task_error_detail(UpdateExecutorTaskStage stage, uint8_t percent) {
    // The first matching row wins. A percentage outside the ranges, such as 50 in stage 1, ends in
    // the fallback text.
    for (const ErrorDetail& row : kErrors) {
        if (row.stage == stage && percent >= row.min && percent <= row.max) {
            return row.text;
        }
    }
    return "Unknown error";
}

void update_executor_task_init(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    // The state is cleared before the status string is allocated, because clearing it afterwards
    // would lose the pointer.
    task->state = {};
    task->state.status = mavo_string_alloc();
    task->config = update_config_alloc();
    task->storage = static_cast<Storage*>(mavo_record_open("storage"));
    task->file = storage_file_alloc(task->storage);
    task->status_change_callback = nullptr;
    task->status_change_callback_context = nullptr;
}

void update_executor_task_deinit(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    // The file is closed and freed before the storage record it was allocated from is closed.
    if (storage_file_is_open(task->file)) {
        storage_file_close(task->file);
    }
    storage_file_free(task->file);
    update_config_free(task->config);
    mavo_record_close("storage");
    mavo_string_free(task->state.status);
}

void update_executor_task_set_progress_callback(UpdateExecutorTask* task,
                                                UpdateExecutorTaskProgressCallback callback,
                                                void* context) {
    mavo_check(task != nullptr);
    task->status_change_callback = callback;
    task->status_change_callback_context = context;
}

const UpdateExecutorTaskState* update_executor_task_get_state(const UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    return &task->state;
}

// A call with the Progress marker updates the percentage within the current stage; any other value
// starts that stage or records an error. The callback runs inside this call, on the caller's
// thread.
void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage,
                                       uint8_t progress) {
    mavo_check(task != nullptr);
    UpdateExecutorTaskState& s = task->state;
    if (stage != UpdateExecutorTaskStageProgress) {
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Stage %d, progress %d", int(stage),
                              int(progress));
        if (is_error(stage)) {
            // The first error is kept. A later one returns without changing the state or calling
            // the callback.
            if (is_error(s.stage)) {
                return;
            }
            // Must run before the stage is overwritten, since the message describes the stage that
            // failed. A missing DFU file at 55 gives "No DFU file", then "#[1-55]" on a second
            // line.
            mavo_string_printf(s.status, "%s\n#[%d-%d]",
                               update_task_error_detail(s.stage, s.stage_progress), int(s.stage),
                               int(s.stage_progress));
        } else {
            mavo_string_set_str(s.status, update_task_stage_descr(stage));
        }
        s.stage = stage;
        // Stages outside this span keep the points of the last working stage.
        if (stage >= UpdateExecutorTaskStageReadManifest &&
            stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
            s.completed_stages_points = points_below(s, stage);
        }
    }
    // An error leaves the stage percentage alone, so the point of failure stays readable in the
    // state.
    if (!is_error(stage)) {
        s.stage_progress = progress;
    }
    // Without any weighted stage there is nothing to divide by, so a fixed 1 is shown; this also
    // covers the time before the groups are known.
    if (s.total_progress_points == 0) {
        s.overall_progress = 1;
    } else if (stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
        // Uses the stored stage because `stage` may be just the Progress marker. With a total of
        // 28 and stage 3 at 50 percent this gives (13 + 4) * 100 / 28 = 60.
        const uint32_t weight = kStages[s.stage].weight;
        const uint32_t overall =
            (s.completed_stages_points + weight * progress / 100) * 100 / s.total_progress_points;
        s.overall_progress = uint8_t(overall > 100 ? 100 : overall);
    }
    if (task->status_change_callback != nullptr) {
        // The text belongs to the task and changes with the next stage, so a receiver must not
        // read the pointer after that.
        task->status_change_callback(mavo_string_get_cstr(s.status), s.stage, s.overall_progress,
                                     task->status_change_callback_context);
    }
}

bool update_executor_task_parse_manifest(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    UpdateExecutorTaskState& s = task->state;
    // Points and groups are cleared so that a repeated parse does not measure its progress against
    // an earlier manifest.
    s.stage_progress = 0;
    s.overall_progress = 0;
    s.total_progress_points = 0;
    s.completed_stages_points = 0;
    s.groups = 0;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
    MavoString* manifest_path = mavo_string_alloc();
    bool ok = false;
    do {
        // Each percentage is reported before the check it stands for. When a check fails the
        // function just leaves, and the last percentage tells update_task_error_detail which one
        // it was.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 5);
        if (!mavo_hal_version_check_target_match()) {
            break;
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 15);
        if (!update_config_read_pointer_file(task->storage, manifest_path)) {
            break;
        }
        // Has to come before compute_groups, which reads these choices. The result can be ignored
        // because a failed open selects everything.
        updater_session_config_load(&task->session_config);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 25);
        if (update_config_load(task->config, mavo_string_get_cstr(manifest_path)) !=
            UpdateConfigValidationOK) {
            break;
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 35);
        if (update_config_get_manifest(task->config) == nullptr) {
            break;
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 45);
        compute_groups(task);
        const struct {
            uint8_t percent;
            uint32_t group;
            UpdateManifestPath path;
        } files[] = {
            {55, UpdateExecutorTaskStageGroupFirmware, UpdateManifestPathDfu},
            {65, UpdateExecutorTaskStageGroup917, UpdateManifestPath917},
            {75, UpdateExecutorTaskStageGroup917Radio, UpdateManifestPath917Radio},
            {90, UpdateExecutorTaskStageGroupResources, UpdateManifestPathResources},
        };
        // Set only after all the earlier checks have passed; from here on a missing file of an
        // active group is the one thing that can clear it.
        ok = true;
        for (const auto& f : files) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, f.percent);
            if (!exists_if_active(task, f.group, f.path)) {
                ok = false;
                break;
            }
        }
        if (ok) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 100);
        }
    } while (false);
    mavo_string_free(manifest_path);
    return ok;
}

bool update_executor_task_open_file(UpdateExecutorTask* task, const MavoString* filename) {
    mavo_check(task != nullptr && filename != nullptr);
    // The task has a single file object shared by its steps, so a file left open by an earlier
    // step is closed first.
    if (storage_file_is_open(task->file)) {
        storage_file_close(task->file);
    }
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Opening file: %s",
                          mavo_string_get_cstr(filename));
    return storage_file_open(task->file, mavo_string_get_cstr(filename), FSAM_READ,
                             FSOM_OPEN_EXISTING);
}

bool updater_session_config_load(UpdaterSessionConfig* config) {
    mavo_check(config != nullptr);
    JsonConfig* json = json_config_alloc();
    // If opening reports an error, all four parts are selected and false is returned, so the
    // configuration is usable in either case.
    if (json_config_open(json, UPDATE_SESSION_FILE_PATH) == JsonConfigStatusError) {
        *config = {true, true, true, true};
        json_config_free(json);
        return false;
    }
    const bool yes = true;
    json_config_read_bool(json, "do_update_u5_firmware", &config->do_update_u5_firmware, &yes);
    json_config_read_bool(json, "do_update_917_firmware", &config->do_update_917_firmware, &yes);
    json_config_read_bool(json, "do_update_917_radio_stack", &config->do_update_917_radio_stack,
                          &yes);
    json_config_read_bool(json, "do_update_resources", &config->do_update_resources, &yes);
    return json_config_free(json) == JsonConfigStatusOk;
}

bool updater_session_config_delete(void) {
    auto* storage = static_cast<Storage*>(mavo_record_open("storage"));
    const FS_Error error = storage_common_remove(storage, UPDATE_SESSION_FILE_PATH);
    mavo_record_close("storage");
    // A file that is already gone counts as success, which makes repeated calls harmless.
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

} // extern "C"
