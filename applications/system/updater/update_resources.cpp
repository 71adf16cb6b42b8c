/*
 * Replaces the resource files on external storage in two phases, first deleting what an old
 * manifest names and then unpacking a new archive. Both phases report through the shared update
 * task, which first receives a stage and then percentages within it. Failed deletions are logged
 * and passed over, while the opening and unpacking of the archive decide the result.
 */
#include "applications/system/updater/update_resources.h"

#include "core/check.h"
#include "core/log.h"
#include "toolbox/path.h"
#include "toolbox/tar/tar_archive.h"
#include "toolbox/update_lib/resource_manifest.h"

namespace {

constexpr const char* kTag = "UpdExecTask";

// Context for unpack_progress. It lives on the stack of update_task_update_resources, so it is
// valid only while the unpacking there runs.
struct TarUnpackProgress {
    UpdateExecutorTask* update_task;
    TarArchive* archive;
};

bool unpack_progress(const char* /*name*/, bool /*is_directory*/, void* context) {
    auto* p = static_cast<TarUnpackProgress*>(context);
    int32_t processed = 0;
    int32_t total = 0;
    if (tar_archive_get_read_progress(p->archive, &processed, &total)) {
        // The extra one avoids a division by zero and keeps the value under 100: 300 of 300 gives
        // 30000 / 301 = 99. The 64-bit arithmetic keeps the multiplication from overflowing on a
        // large archive.
        update_executor_task_set_progress(
            p->update_task, UpdateExecutorTaskStageProgress,
            uint8_t(uint64_t(processed) * 100 / (uint64_t(total) + 1)));
    }
    return true;
}

void remove_logged(Storage* storage, const char* path) {
    const FS_Error error = storage_common_remove(storage, path);
    if (error != FSE_OK) {
        mavo_log_print_format(MavoLogLevelError, kTag, "%s remove failed, cause %s", path,
                              storage_error_get_desc(error));
    }
}

} // namespace

extern "C" {

void update_task_cleanup_resources(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    mavo_log_print_format(MavoLogLevelDebug, kTag, "Cleaning up old manifest");
    ResourceManifestReader* reader = resource_manifest_reader_alloc(task->storage);
    if (!resource_manifest_reader_open(reader, UPDATE_RESOURCE_MANIFEST_PATH)) {
        mavo_log_print_format(MavoLogLevelWarn, kTag, "No existing manifest");
        resource_manifest_reader_free(reader);
        return;
    }
    // Starting at one keeps the divisions below defined for an empty manifest and the percentages
    // under 100. Four files make the divisor 5, so the reports are 0, 20, 40 and 60.
    uint32_t files = 1;
    uint32_t folders = 1;
    for (ResourceManifestEntry* e; (e = resource_manifest_reader_next(reader)) != nullptr;) {
        files += e->type == ResourceManifestEntryTypeFile ? 1 : 0;
        folders += e->type == ResourceManifestEntryTypeDirectory ? 1 : 0;
    }
    // The counting pass has used up the reader, so it must return to the start before the entries
    // are visited again.
    resource_manifest_rewind(reader);
    MavoString* path = mavo_string_alloc();

    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileCleanup, 0);
    uint32_t i = 0;
    for (ResourceManifestEntry* e; (e = resource_manifest_reader_next(reader)) != nullptr;) {
        if (e->type != ResourceManifestEntryTypeFile) {
            continue;
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress,
                                          uint8_t(i++ * 100 / files));
        path_concat("/ext", mavo_string_get_cstr(e->name), path);
        mavo_log_print_format(MavoLogLevelDebug, kTag, "Removing %s", mavo_string_get_cstr(path));
        remove_logged(task->storage, mavo_string_get_cstr(path));
    }

    // Folders come after the files so that the listed contents are gone by the time a folder is
    // removed.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesDirCleanup, 0);
    i = 0;
    // The file pass left the reader at the end, so this walks the list backwards. Where a parent
    // is listed before its child, the child is removed first.
    for (ResourceManifestEntry* e; (e = resource_manifest_reader_previous(reader)) != nullptr;) {
        if (e->type != ResourceManifestEntryTypeDirectory) {
            continue;
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress,
                                          uint8_t(i++ * 100 / folders));
        path_concat("/ext", mavo_string_get_cstr(e->name), path);
        mavo_log_print_format(MavoLogLevelDebug, kTag, "Removing folder %s",
                              mavo_string_get_cstr(path));
        remove_logged(task->storage, mavo_string_get_cstr(path));
    }
    mavo_string_free(path);
    resource_manifest_reader_free(reader);
}

bool update_task_update_resources(UpdateExecutorTask* task) {
    mavo_check(task != nullptr);
    TarArchive* archive = tar_archive_alloc(task->storage);
    bool ok = true;
    // An inactive group skips the whole step and leaves the result true.
    if ((task->state.groups & UpdateExecutorTaskStageGroupResources) != 0) {
        const UpdateManifest* m = update_config_get_manifest(task->config);
        const char* path =
            mavo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathResources));
        // The archive is opened before the cleanup, so one that cannot be opened leaves the old
        // resources in place.
        ok = tar_archive_open(archive, path, TarOpenModeRead);
        if (ok) {
            update_task_cleanup_resources(task);
            update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
            TarUnpackProgress progress{task, archive};
            tar_archive_set_file_callback(archive, unpack_progress, &progress);
            ok = tar_archive_unpack_to(archive, "/ext", nullptr);
        }
    }
    tar_archive_free(archive);
    return ok;
}

} // extern "C"
