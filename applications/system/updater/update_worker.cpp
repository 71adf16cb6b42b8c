#include "applications/system/updater/update_worker.h"

#include <string.h>

#include "applications/system/updater/sl_updater.h"
#include "applications/system/updater/update_resources.h"
#include "core/check.h"
#include "core/log.h"
#include "hal/flash.h"
#include "hal/power.h"
#include "toolbox/update_lib/dfu_file.h"

namespace {

constexpr const char* kTag = "UpdExecTask";

constexpr DfuValidationParams kvx_dfu_params = {0x0483, 0xDF11, 0xFFFF};

void report(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress) {
    update_executor_task_set_progress(task, stage, progress);
}

void file_progress(uint8_t percent, void* context) {
    report(static_cast<UpdateExecutorTask*>(context), UpdateExecutorTaskStageProgress, percent);
}

uint32_t page_address(uint16_t page) {
    return uint32_t(mavo_hal_flash_get_base() + size_t(page) * mavo_hal_flash_get_page_size());
}

bool program_page(uint16_t page, const uint8_t* data, uint16_t length) {
    mavo_log_print_format(MavoLogLevelDebug, kTag,
                          "Programming flash page %u at address 0x%08X with update block of "
                          "length %u",
                          unsigned(page), unsigned(page_address(page)), unsigned(length));
    // A hardware failure stops the system inside the flash layer.
    mavo_hal_flash_program_page(page, data, length);
    return true;
}

bool compare_page(uint16_t page, const uint8_t* data, uint16_t length) {
    mavo_log_print_format(MavoLogLevelDebug, kTag,
                          "Comparing flash page %u at address 0x%08X with update block of "
                          "length %u",
                          unsigned(page), unsigned(page_address(page)), unsigned(length));
    const auto* flash = reinterpret_cast<const uint8_t*>(uintptr_t(page_address(page)));
    return memcmp(flash, data, length) == 0;
}

bool group_active(const UpdateExecutorTask* task, uint32_t group) {
    return (update_executor_task_get_state(task)->groups & group) != 0;
}

constexpr int kCoprocessorAttempts = 3;

void coprocessor_progress(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    auto* task = static_cast<UpdateExecutorTask*>(context);
    switch (phase) {
    case SlUpdaterProgressPhaseUploading:
        report(task, UpdateExecutorTaskStageProgress, percentage);
        break;
    case SlUpdaterProgressPhaseAwaitingInstall: {
        const UpdateExecutorTaskStage stage = update_executor_task_get_state(task)->stage;
        if (stage == UpdateExecutorTaskStage917RadioWrite) {
            report(task, UpdateExecutorTaskStage917RadioInstall, 0);
        } else if (stage == UpdateExecutorTaskStage917Write) {
            report(task, UpdateExecutorTaskStage917Install, 0);
        }
        report(task, UpdateExecutorTaskStageProgress, percentage);
        break;
    }
    case SlUpdaterProgressPhaseNone:
        break;
    }
}

// One co-processor image, the radio stack or the firmware: up to three attempts, each at the
// next lower line rate.
bool update_task_update_917(UpdateExecutorTask* task, bool use_stack_image) {
    const char* name = use_stack_image ? "917 NWP" : "917 FW";
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const char* path = mavo_string_get_cstr(updater_manifest_get_path(
        manifest, use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917));
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Starting %s update from: %s", name, path);
    report(task,
           use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write,
           0);
    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, coprocessor_progress, task);
    const uint8_t install_timeout_s = use_stack_image ? 30 : 15;
    bool ok = false;
    for (int attempt = 1; attempt <= kCoprocessorAttempts; ++attempt) {
        const uint8_t throttle = uint8_t(attempt - 1);
        mavo_log_print_format(MavoLogLevelInfo, kTag,
                              "Attempt %d/%d for %s update (baud_throttle_ratio: %d)", attempt,
                              kCoprocessorAttempts, name, int(throttle));
        const SlUpdaterStatus status =
            sl_updater_run(updater, path, use_stack_image, install_timeout_s, throttle);
        if (status == SlUpdaterStatusOk) {
            mavo_log_print_format(MavoLogLevelInfo, kTag, "%s flashed", name);
            ok = true;
            break;
        }
        if (status == SlUpdaterStatusFileNotFound) {
            break;
        }
        mavo_log_print_format(MavoLogLevelWarn, kTag, "%s update attempt %d failed", name, attempt);
        if (attempt == kCoprocessorAttempts) {
            mavo_log_print_format(MavoLogLevelError, kTag, "%s update failed after all retries",
                                  name);
        }
    }
    sl_updater_free(updater);
    if (ok) {
        report(task,
               use_stack_image ? UpdateExecutorTaskStage917RadioInstall
                               : UpdateExecutorTaskStage917Install,
               100);
    }
    return ok;
}

} // namespace

extern "C" {

bool update_task_check_address(size_t address) {
    const size_t base = mavo_hal_flash_get_base();
    const size_t end = mavo_hal_flash_get_free_end_address();
    mavo_log_print_format(MavoLogLevelDebug, kTag,
                          "Checking address 0x%08X against boundaries: 0x%08X - 0x%08X",
                          unsigned(address), unsigned(base), unsigned(end));
    // The check is asked about an element's start and its end (start + size); an end equal to
    // the free end still lies inside.
    return base <= address && address <= end;
}

bool update_task_write_dfu(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    report(task, UpdateExecutorTaskStageValidateDFUImage, 0);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    if (!update_executor_task_open_file(
            task, updater_manifest_get_path(manifest, UpdateManifestPathDfu))) {
        return false;
    }
    if (!dfu_file_validate_crc(task->file, file_progress, task)) {
        return false;
    }
    const uint8_t targets = dfu_file_validate_headers(task->file, &kvx_dfu_params);
    mavo_log_print_format(MavoLogLevelInfo, kTag, "DFU targets: %u", unsigned(targets));
    if (targets == 0) {
        return false;
    }
    DfuUpdateTask page_task = {program_page, file_progress, update_task_check_address, task};
    report(task, UpdateExecutorTaskStageFlashWrite, 0);
    if (!dfu_file_process_targets(&page_task, task->file, targets)) {
        return false;
    }
    report(task, UpdateExecutorTaskStageFlashValidate, 0);
    page_task.task_cb = compare_page;
    // The file stays open; the task closes it.
    return dfu_file_process_targets(&page_task, task->file, targets);
}

int32_t update_executor_task_worker_general(void* context) {
    auto* task = static_cast<UpdateExecutorTask*>(context);
    mavo_check(task != nullptr);
    report(task, UpdateExecutorTaskStageReadManifest, 0);
    bool ok = update_executor_task_parse_manifest(task);
    if (ok && group_active(task, UpdateExecutorTaskStageGroupFirmware)) {
        ok = update_task_write_dfu(task);
    }
    if (ok && group_active(task, UpdateExecutorTaskStageGroup917Radio)) {
        ok = update_task_update_917(task, true);
    }
    if (ok && group_active(task, UpdateExecutorTaskStageGroup917)) {
        ok = update_task_update_917(task, false);
    }
    if (ok) {
        ok = update_task_update_resources(task);
    }
    if (ok) {
        report(task, UpdateExecutorTaskStageCompleted, 100);
    }
    mavo_hal_power_reset_917(false);
    if (!ok) {
        report(task, UpdateExecutorTaskStageError, 0);
        return -1;
    }
    return 0;
}

} // extern "C"
