// The storage service: start-up (card, backup check, external mount), the record "storage",
// and the loop that serves one request at a time until the power service announces a
// shutdown.
#include <stdlib.h>

#include "applications/services/power/power.h"
#include "applications/services/storage/storage_ext.h"
#include "applications/services/storage/storage_i.h"
#include "applications/services/storage/storage_posix.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

namespace {

constexpr const char* kTag = "Storage";
// A backup partition this large comes from an old partition table.
constexpr uint64_t kBackupLimitBytes = 0x200FFFFF;

// Runs in the power service's thread, which waits here until the files are synced.
void storage_power_pubsub_callback(const void* message, void* context) {
    mavo_check(message);
    mavo_check(context);
    if (static_cast<const PowerEvent*>(message)->type == PowerEventShutdown) {
        // Must not be called from the storage thread, which would then wait for an answer that
        // only its own loop can give.
        storage_common_shutdown(static_cast<Storage*>(context));
    }
}

void subscribe_to_power(Storage* app) {
    auto* power = static_cast<Power*>(mavo_record_open(RECORD_POWER));
    mavo_pubsub_subscribe(power_get_pubsub(power), storage_power_pubsub_callback, app);
    mavo_record_close(RECORD_POWER);
}

// The card, the backup partition under its size check, then the external one.
void mount_card(Storage* app) {
    StorageData* backup = &app->storage[ST_BKP];
    StorageData* external = &app->storage[ST_EXT];
    const FS_Error bsp = storage_ext_init_bsp();
    if (bsp != FSE_OK) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Storage bsp init failed: %d", int(bsp));
        // Each early return in this function leaves the external storage unmounted, yet the
        // service still starts and goes on to answer requests.
        return;
    }
    if (storage_ext_mount(backup) != FSE_OK) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Backup mount failed: %s",
                              storage_data_status_text(backup));
        return;
    }
    MavoString* path = mavo_string_alloc_set_str("/bkp");
    uint64_t total = 0;
    // A direct call, since the loop is not running yet and a queued request would find nobody to
    // serve it. The two path buffers, which storage_process_message empties after a request, are
    // therefore emptied by hand below.
    const FS_Error check = storage_process_common_fs_info(app, path, &total, nullptr, nullptr);
    mavo_string_free(path);
    mavo_string_left(app->path_aliased, 0);
    mavo_string_left(app->path_storage, 0);
    if (check != FSE_OK) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Backup check failed: %s",
                              storage_data_status_text(backup));
        storage_ext_unmount(backup);
        return;
    }
    // The limit is one byte below 513 MiB (513 * 1048576 = 537919488), so a partition of exactly
    // 513 MiB is refused and one of 512 MiB passes. The log prints whole MiB, rounded down.
    if (total > kBackupLimitBytes) {
        mavo_log_print_format(MavoLogLevelError, kTag,
                              "Backup partition is too big, probably old partition table, size: "
                              "%lluMiB",
                              (unsigned long long)(total / 1048576));
        storage_ext_unmount(backup);
        return;
    }
    // Set only after the mount and the check; from here on, changes under "/bkp" answer FSE_DENIED
    // until StorageCommandBackupReadOnly clears the flag.
    storage_set_read_only(backup, true);
    if (storage_ext_mount(external) != FSE_OK) {
        mavo_log_print_format(MavoLogLevelError, kTag, "External mount failed: %s",
                              storage_data_status_text(external));
    }
}

} // namespace

extern "C" {

Storage* storage_app_alloc(void) {
    auto* app = static_cast<Storage*>(calloc(1, sizeof(Storage)));
    app->message_queue = mavo_message_queue_alloc(STORAGE_QUEUE_LENGTH, sizeof(StorageMessage));
    app->shutdown_gate = mavo_event_flag_alloc();
    // Opened here, as storage_srv waits for this bit before it takes its first request.
    mavo_event_flag_set(app->shutdown_gate, STORAGE_GATE_SERVING);
    app->pubsub = mavo_pubsub_alloc();
    app->path_aliased = mavo_string_alloc();
    app->path_storage = mavo_string_alloc();

    // The queue and the gate must exist by now, because the callback makes its shutdown request
    // through `app`.
    subscribe_to_power(app);

    mavo_string_reserve(app->path_aliased, STORAGE_PATH_RESERVE);
    mavo_string_reserve(app->path_storage, STORAGE_PATH_RESERVE);
    for (StorageData& storage : app->storage) {
        storage_data_init(&storage);
        storage_data_timestamp(&storage);
    }
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);
    // Both flags must be cleared before mount_card, which makes the backup read-only; afterwards
    // this would undo it.
    app->storage[ST_BKP].read_only = false;
    app->storage[ST_EXT].read_only = false;

    mount_card(app);
    storage_posix_api_init(app);
    return app;
}

int32_t storage_srv(void*) {
    Storage* app = storage_app_alloc();
    // Published once start-up has finished, so whoever opens the record finds the mounts already
    // attempted.
    mavo_record_create(RECORD_STORAGE, app);
    StorageMessage message;
    for (;;) {
        // MavoFlagNoClear leaves the bit set, so the wait passes on each turn until a shutdown
        // clears it. The shutdown request itself is still answered; after it the loop stays here
        // and takes nothing more from the queue.
        mavo_event_flag_wait(app->shutdown_gate, STORAGE_GATE_SERVING,
                             MavoFlagWaitAll | MavoFlagNoClear, MavoWaitForever);
        if (mavo_message_queue_get(app->message_queue, &message, MavoWaitForever) == MavoStatusOk) {
            storage_process_message(app, &message);
        }
    }
    return 0;
}

} // extern "C"
