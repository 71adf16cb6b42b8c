#include "applications/system/updater/update_executor.h"

#include <string.h>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

namespace {

constexpr const char* kTag = "UpdateExecutor";
// How long the success and the restart screens stay before the task resets the device.
constexpr uint32_t kSuccessShownMs = 2500;
constexpr uint32_t kRestartShownMs = 3000;

struct UpdateExecutor {
    void* storage;
    MavoEventLoop* event_loop;
    UpdateExecutorTask* update_task;
    const char* update_status;
    uint8_t update_percent;
    UpdateExecutorTaskStage update_stage;
};

UpdateExecutor* update_executor_alloc() {
    auto* app = static_cast<UpdateExecutor*>(pvPortMalloc(sizeof(UpdateExecutor)));
    app->storage = mavo_record_open("storage");
    app->update_task = update_executor_task_alloc();
    app->event_loop = mavo_event_loop_alloc();
    update_executor_task_set_progress_callback(app->update_task, update_executor_task_on_progress,
                                               app);
    update_executor_task_start(app->update_task);
    return app;
}

void update_executor_free(UpdateExecutor* app) {
    mavo_event_loop_free(app->event_loop);
    update_executor_task_set_progress_callback(app->update_task, nullptr, nullptr);
    update_executor_task_free(app->update_task);
    mavo_record_close("storage");
    vPortFree(app);
}

} // namespace

extern "C" {

void update_executor_task_on_progress(const char* status, UpdateExecutorTaskStage stage,
                                      uint8_t percent, void* context) {
    auto* app = static_cast<UpdateExecutor*>(context);
    mavo_check(app != nullptr && status != nullptr);
    // A screen would redraw only what changed; the log shows the same.
    const bool changed = app->update_status == nullptr || stage != app->update_stage ||
                         percent != app->update_percent;
    app->update_status = status;
    app->update_percent = percent;
    app->update_stage = stage;
    if (!changed) {
        return;
    }
    // An error's status carries its code on a second line; the log keeps one line per entry.
    const char* code = strchr(status, '\n');
    const int text_length = code != nullptr ? int(code - status) : int(strlen(status));
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Stage %d, %u%%: %.*s%s%s", int(stage),
                          unsigned(percent), text_length, status, code != nullptr ? " " : "",
                          code != nullptr ? code + 1 : "");
    if (stage == UpdateExecutorTaskStageCompleted) {
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Update completed");
        mavo_delay_ms(kSuccessShownMs);
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Restarting device");
        mavo_delay_ms(kRestartShownMs);
    } else if (stage > UpdateExecutorTaskStageCompleted) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Update failed");
    }
}

int32_t update_executor_srv(void* /*arg*/) {
    UpdateExecutor* app = update_executor_alloc();
    // Nothing is subscribed: the loop idles until the device resets.
    mavo_event_loop_run(app->event_loop);
    update_executor_free(app);
    return 0;
}

} // extern "C"
