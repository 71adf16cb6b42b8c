// The service's side of every request: the path's storage and backend path, the open-entry and
// read-only rules, then the backend. Runs in the storage thread only.
#include <string.h>

#include "applications/services/storage/storage_ext.h"
#include "applications/services/storage/storage_i.h"
#include "core/check.h"
#include "core/log.h"

namespace {

constexpr const char* kTag = "StorageProcessing";

// Only an exact four-character name or one followed by a slash matches: "/ext" and "/ext/a" give
// ST_EXT, while "/extra" fails at path[4] and "/ex" on its length. The length test comes first,
// which keeps the comparisons within the string.
StorageType type_by_path(const char* path) {
    const size_t length = strlen(path);
    if (length < 4 || (length > 4 && path[4] != '/')) {
        return ST_MAX;
    }
    if (memcmp(path, "/ext", 4) == 0) {
        return ST_EXT;
    }
    if (memcmp(path, "/bkp", 4) == 0) {
        return ST_BKP;
    }
    return ST_MAX;
}

// The storage of `path`, or null with the reason in `error`.
StorageData* get_data(Storage* app, const MavoString* path, FS_Error* error) {
    const StorageType type = type_by_path(mavo_string_get_cstr(path));
    if (type == ST_MAX) {
        *error = FSE_INVALID_NAME;
        return nullptr;
    }
    StorageData* storage = &app->storage[type];
    if (storage->status != StorageStatusOK) {
        *error = FSE_NOT_READY;
        return nullptr;
    }
    *error = FSE_OK;
    return storage;
}

// The backend's path for the aliased request path, in app->path_storage.
const char* storage_path(Storage* app, StorageData* storage) {
    mavo_check(storage >= app->storage && storage < app->storage + ST_MAX);
    const char* path = mavo_string_get_cstr(app->path_aliased);
    mavo_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    // Drops the four characters of "/ext" or "/bkp", which get_data has verified: for "/ext/a/b"
    // the prefix is followed by "/a/b", for plain "/ext" by nothing. The result points into
    // path_storage and lasts until that buffer is next changed.
    mavo_string_cat_str(app->path_storage, strlen(path) > 4 ? path + 4 : "");
    return mavo_string_get_cstr(app->path_storage);
}

// The storage whose list holds `file`; null (and the handle's error set) when none does.
StorageData* storage_of_file(Storage* app, File* file) {
    mavo_check(file);
    // A search by handle, so commands on an open file need no path, and no readiness test is made
    // here. The error is set only when both lists miss.
    for (StorageData& storage : app->storage) {
        if (storage_has_file(file, &storage)) {
            return &storage;
        }
    }
    file->error_id = FSE_INVALID_PARAMETER;
    return nullptr;
}

// Works on the copy in path_aliased, so the sender's path stays unchanged. The handlers rely on
// finding the resolved path there afterwards.
void set_request_path(Storage* app, const char* path, MavoThreadId thread_id, bool create_folders) {
    mavo_check(path);
    mavo_string_set_str(app->path_aliased, path);
    storage_process_alias(app, app->path_aliased, thread_id, create_folders);
}

// What a file and a folder open share: the path resolved, its storage found and the open-file
// rule applied. Null, with the file's error set, when the open cannot go on.
StorageData* storage_for_open(Storage* app, File* file, const char* path, MavoThreadId thread_id,
                              uint8_t access_mode) {
    mavo_check(file);
    // The true means that opening under "/data" creates the application's folder first, even for a
    // read.
    set_request_path(app, path, thread_id, true);
    FS_Error error;
    StorageData* storage = get_data(app, app->path_aliased, &error);
    if (!storage) {
        file->error_id = error;
        return nullptr;
    }
    if (storage_path_already_open(app->path_aliased, access_mode, storage)) {
        file->error_id = FSE_ALREADY_OPEN;
        return nullptr;
    }
    return storage;
}

bool file_open(Storage* app, const SADataFOpen& r) {
    File* file = r.file;
    StorageData* storage = storage_for_open(app, file, r.path, r.thread_id, r.access_mode);
    if (!storage) {
        return false;
    }
    if (r.access_mode & FSAM_WRITE) {
        if (storage->read_only) {
            file->error_id = FSE_DENIED;
            return false;
        }
        storage_data_timestamp(storage);
    }
    // The entry goes in first because storage_set_storage_file_data can attach a backend object
    // only to an existing entry. This function does not take it out again when the backend's open
    // fails.
    storage_push_storage_file(file, app->path_aliased, r.access_mode, storage);
    return storage->fs_api->file.open(storage, file, storage_path(app, storage),
                                      FS_AccessMode(r.access_mode), FS_OpenMode(r.open_mode));
}

bool dir_open(Storage* app, const SADataDOpen& r) {
    File* file = r.file;
    StorageData* storage = storage_for_open(app, file, r.path, r.thread_id, 0);
    if (!storage) {
        return false;
    }
    // No read-only test: opening a folder changes nothing, so it is allowed on a read-only storage
    // and leaves the timestamp alone.
    storage_push_storage_file(file, app->path_aliased, 0, storage);
    return storage->fs_api->dir.open(storage, file, storage_path(app, storage));
}

bool do_close(Storage* app, File* file) {
    mavo_check(file);
    StorageData* storage = storage_of_file(app, file);
    if (!storage) {
        return false;
    }
    bool closed;
    StorageEvent event;
    if (file->type == FileTypeOpenDir) {
        closed = storage->fs_api->dir.close(storage, file);
        event.type = StorageEventTypeDirClose;
    } else if (file->type == FileTypeOpenFile) {
        closed = storage->fs_api->file.close(storage, file);
        event.type = StorageEventTypeFileClose;
    } else {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    // Comes after the backend's close, which may still need the entry's file_data. The entry goes
    // and the event is sent even when the backend reports failure; the caller learns of that from
    // the result.
    storage_pop_storage_file(file, storage);
    mavo_pubsub_publish(app->pubsub, &event);
    file->type = FileTypeClosed;
    return closed;
}

// Handle commands that change the file: refused on a read-only storage, stamped otherwise.
StorageData* writable_storage_of_file(Storage* app, File* file) {
    StorageData* storage = storage_of_file(app, file);
    if (storage && storage->read_only) {
        file->error_id = FSE_DENIED;
        return nullptr;
    }
    if (storage) {
        // Stamped before the backend runs, so a write that then fails still counts as a
        // modification.
        storage_data_timestamp(storage);
    }
    return storage;
}

// The storage of a path command after alias resolution, with its readiness check.
StorageData* path_storage(Storage* app, const char* path, MavoThreadId thread_id,
                          bool create_folders, FS_Error* error) {
    set_request_path(app, path, thread_id, create_folders);
    return get_data(app, app->path_aliased, error);
}

// The same for a command that changes the storage: a read-only one answers FSE_DENIED.
StorageData* writable_path_storage(Storage* app, const char* path, MavoThreadId thread_id,
                                   bool create_folders, FS_Error* error) {
    StorageData* storage = path_storage(app, path, thread_id, create_folders, error);
    if (storage && storage->read_only) {
        *error = FSE_DENIED;
        return nullptr;
    }
    return storage;
}

FS_Error common_stat(Storage* app, const SADataCStat& r) {
    FS_Error error;
    StorageData* storage = path_storage(app, r.path, r.thread_id, false, &error);
    return storage ? storage->fs_api->common.stat(storage, storage_path(app, storage), r.fileinfo)
                   : error;
}

FS_Error common_remove(Storage* app, const SADataPath& r) {
    FS_Error error;
    StorageData* storage = path_storage(app, r.path, r.thread_id, false, &error);
    if (!storage) {
        return error;
    }
    // The order of the tests decides the answer: a path found open gives FSE_ALREADY_OPEN even on
    // a read-only storage, which writable_path_storage would have refused with FSE_DENIED.
    if (storage_path_already_open(app->path_aliased, 0, storage)) {
        return FSE_ALREADY_OPEN;
    }
    if (storage->read_only) {
        return FSE_DENIED;
    }
    storage_data_timestamp(storage);
    return storage->fs_api->common.remove(storage, storage_path(app, storage));
}

FS_Error common_mkdir(Storage* app, const SADataPath& r) {
    FS_Error error;
    // The true lets a folder be made under "/data" before the application's own folder exists. The
    // recursion ends at once, because storage_process_alias asks for its folders by "/ext/..."
    // paths, which contain no alias.
    StorageData* storage = writable_path_storage(app, r.path, r.thread_id, true, &error);
    if (!storage) {
        return error;
    }
    storage_data_timestamp(storage);
    return storage->fs_api->common.mkdir(storage, storage_path(app, storage));
}

FS_Error common_timestamp(Storage* app, const SADataCTimestamp& r) {
    FS_Error error;
    StorageData* storage = path_storage(app, r.path, r.thread_id, false, &error);
    if (storage && r.timestamp) {
        *r.timestamp = storage_data_get_timestamp(storage);
    }
    return error;
}

FS_Error sd_format(Storage* app, const SADataPath& r) {
    FS_Error error;
    StorageData* storage = writable_path_storage(app, r.path, r.thread_id, false, &error);
    if (!storage) {
        return error;
    }
    error = storage->fs_api->storage.format(storage);
    storage_data_timestamp(storage);
    return error;
}

FS_Error sd_make_partitions(Storage* app, const SADataPath& r) {
    mavo_check(r.path);
    // Partitioning affects the whole card rather than one storage, so only the root path is
    // accepted and no alias is resolved.
    if (strcmp(r.path, "/") != 0) {
        return FSE_INVALID_NAME;
    }
    // Either flag blocks it. Once start-up has accepted the backup partition it is read-only, so
    // StorageCommandBackupReadOnly has to clear that first.
    if (app->storage[ST_BKP].read_only || app->storage[ST_EXT].read_only) {
        return FSE_DENIED;
    }
    const FS_Error error = storage_ext_mk_partititons();
    storage_data_timestamp(&app->storage[ST_BKP]);
    storage_data_timestamp(&app->storage[ST_EXT]);
    return error;
}

FS_Error sd_mount(Storage* app, const SADataPath& r, bool mount) {
    FS_Error error;
    StorageData* storage = writable_path_storage(app, r.path, r.thread_id, false, &error);
    if (!storage) {
        return error;
    }
    error =
        mount ? storage->fs_api->storage.mount(storage) : storage->fs_api->storage.unmount(storage);
    storage_data_timestamp(storage);
    return error;
}

FS_Error sd_info(Storage* app, const SAInfo& r) {
    FS_Error error;
    StorageData* storage = path_storage(app, r.path, r.thread_id, false, &error);
    if (!storage) {
        return error;
    }
    error = storage->fs_api->storage.info(storage, r.info);
    storage_data_timestamp(storage);
    return error;
}

FS_Error sd_status(Storage* app, const SADataPath& r) {
    FS_Error error;
    path_storage(app, r.path, r.thread_id, false, &error);
    return error;
}

// "/ext//" becomes "/ext", and "/" becomes an empty string, which type_by_path later refuses for
// its length.
void strip_trailing_slashes(MavoString* path) {
    size_t size = mavo_string_size(path);
    while (size > 0 && mavo_string_get_char(path, size - 1) == '/') {
        --size;
    }
    mavo_string_left(path, size);
}

bool equivalent_path(Storage* app, const SADataCEquivPath& r) {
    mavo_check(r.path1 && r.path2);
    // Private copies, because the strings are edited below and the sender's paths must stay as
    // they are. The shared path buffers take no part.
    MavoString* path1 = mavo_string_alloc_set_str(r.path1);
    MavoString* path2 = mavo_string_alloc_set_str(r.path2);
    strip_trailing_slashes(path1);
    strip_trailing_slashes(path2);
    // Resolved before the cut below, as aliases change the lengths; the false keeps a mere
    // comparison from creating folders.
    storage_process_alias(app, path1, r.thread_id, false);
    storage_process_alias(app, path2, r.thread_id, false);
    // Cutting path2 to path1's length turns a test for "inside" into one for equality. With path1
    // "/ext/a", both get a slash: "/ext/a/b/" is cut to 7 characters, "/ext/a/", and matches,
    // while "/ext/ab/" becomes "/ext/ab" and does not. The added slash is what tells the two
    // apart.
    if (r.check_subdir) {
        mavo_string_push_back(path1, '/');
        mavo_string_push_back(path2, '/');
        mavo_string_left(path2, mavo_string_size(path1));
    }
    FS_Error error;
    StorageData* storage1 = get_data(app, path1, &error);
    StorageData* storage2 = get_data(app, path2, &error);
    // The storages are compared first, so the backend only sees paths of one ready storage; a path
    // whose storage is unknown or not ready is not equivalent even to itself.
    const bool same = storage1 && storage1 == storage2 &&
                      storage1->fs_api->common.equivalent_path(mavo_string_get_cstr(path1),
                                                               mavo_string_get_cstr(path2));
    mavo_string_free(path1);
    mavo_string_free(path2);
    return same;
}

void shutdown(Storage* app) {
    for (StorageData& storage : app->storage) {
        if (storage.read_only) {
            continue;
        }
        for (StorageFile* entry = storage.files; entry; entry = entry->next) {
            // Folders carry access mode 0 and files opened for reading lack the write bit, so only
            // files that may hold unwritten data are synced. They stay in the list, and a failed
            // sync does not stop the rest.
            if (entry->access_mode & FSAM_WRITE) {
                storage.fs_api->file.sync(&storage, entry->file);
            }
        }
    }
    // Closed after the syncs. storage_process_message still sets this request's lock, so the
    // caller is released, and then the service loop blocks at the gate.
    mavo_event_flag_clear(app->shutdown_gate, STORAGE_GATE_SERVING);
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Storage shutdown done");
}

// Commands on an open handle first look up its storage; when that fails, `s` is null and the reply
// is 0 or false, with the reason left in the handle's error_id. Path commands return their reason
// in error_value instead.
void process(Storage* app, StorageCommand command, SAData& d, SAReturn& reply) {
    StorageData* s = nullptr;
    switch (command) {
    case StorageCommandFileOpen:
        reply.bool_value = file_open(app, d.fopen);
        break;
    case StorageCommandFileClose:
    case StorageCommandDirClose:
        reply.bool_value = do_close(app, d.file.file);
        break;
    case StorageCommandFileRead:
        s = storage_of_file(app, d.fread.file);
        reply.uint16_value =
            s ? uint16_t(s->fs_api->file.read(s, d.fread.file, d.fread.buff, d.fread.bytes_to_read))
              : 0;
        break;
    case StorageCommandFileWrite:
        s = writable_storage_of_file(app, d.fwrite.file);
        reply.uint16_value = s ? uint16_t(s->fs_api->file.write(s, d.fwrite.file, d.fwrite.buff,
                                                                d.fwrite.bytes_to_write))
                               : 0;
        break;
    case StorageCommandFileSeek:
        s = storage_of_file(app, d.fseek.file);
        reply.bool_value =
            s && s->fs_api->file.seek(s, d.fseek.file, d.fseek.offset, d.fseek.from_start);
        break;
    case StorageCommandFileTell:
        s = storage_of_file(app, d.file.file);
        reply.uint64_value = s ? s->fs_api->file.tell(s, d.file.file) : 0;
        break;
    case StorageCommandFileSize:
        s = storage_of_file(app, d.file.file);
        reply.uint64_value = s ? s->fs_api->file.size(s, d.file.file) : 0;
        break;
    case StorageCommandFileTruncate:
        s = writable_storage_of_file(app, d.file.file);
        reply.bool_value = s && s->fs_api->file.truncate(s, d.file.file);
        break;
    case StorageCommandFileSync:
        // Sync goes through the writable check as well, so it is denied on a read-only storage and
        // renews the timestamp.
        s = writable_storage_of_file(app, d.file.file);
        reply.bool_value = s && s->fs_api->file.sync(s, d.file.file);
        break;
    case StorageCommandFileEof:
        s = storage_of_file(app, d.file.file);
        reply.bool_value = s && s->fs_api->file.eof(s, d.file.file);
        break;
    case StorageCommandDirOpen:
        reply.bool_value = dir_open(app, d.dopen);
        break;
    case StorageCommandDirRead:
        s = storage_of_file(app, d.dread.file);
        reply.bool_value = s && s->fs_api->dir.read(s, d.dread.file, d.dread.fileinfo, d.dread.name,
                                                    d.dread.name_length);
        break;
    case StorageCommandDirRewind:
        s = storage_of_file(app, d.file.file);
        reply.bool_value = s && s->fs_api->dir.rewind(s, d.file.file);
        break;
    case StorageCommandCommonTimestamp:
        reply.error_value = common_timestamp(app, d.ctimestamp);
        break;
    case StorageCommandCommonStat:
        reply.error_value = common_stat(app, d.cstat);
        break;
    case StorageCommandCommonRemove:
        reply.error_value = common_remove(app, d.path);
        break;
    case StorageCommandCommonMkDir:
        reply.error_value = common_mkdir(app, d.path);
        break;
    case StorageCommandCommonFSInfo: {
        mavo_check(d.cfsinfo.fs_path);
        set_request_path(app, d.cfsinfo.fs_path, d.cfsinfo.thread_id, false);
        reply.error_value =
            storage_process_common_fs_info(app, app->path_aliased, d.cfsinfo.total_space,
                                           d.cfsinfo.free_space, d.cfsinfo.is_read_only);
        break;
    }
    case StorageCommandSDFormat:
        reply.error_value = sd_format(app, d.path);
        break;
    case StorageCommandSDMakePartitions:
        reply.error_value = sd_make_partitions(app, d.path);
        break;
    case StorageCommandSDMount:
        reply.error_value = sd_mount(app, d.path, true);
        break;
    case StorageCommandSDUnmount:
        reply.error_value = sd_mount(app, d.path, false);
        break;
    case StorageCommandSDInfo:
        reply.error_value = sd_info(app, d.sdinfo);
        break;
    case StorageCommandSDStatus:
        reply.error_value = sd_status(app, d.path);
        break;
    case StorageCommandCommonResolvePath:
        mavo_check(d.cresolvepath.path);
        // Edits the sender's own string in place; path_aliased only serves the folder check here.
        // `reply` is not written.
        storage_process_alias(app, d.cresolvepath.path, d.cresolvepath.thread_id, true);
        break;
    case StorageCommandCommonEquivalentPath:
        reply.bool_value = equivalent_path(app, d.cequivpath);
        break;
    case StorageCommandBackupReadOnly:
        // Affects handles that are already open too, because writable_storage_of_file tests the
        // flag on each call.
        app->storage[ST_BKP].read_only = d.readonly.readonly;
        reply.bool_value = true;
        break;
    case StorageCommandCommonShutdown:
        shutdown(app);
        break;
    }
}

} // namespace

extern "C" {

FS_Error storage_process_common_fs_info(Storage* app, MavoString* path, uint64_t* total_space,
                                        uint64_t* free_space, bool* is_read_only) {
    FS_Error error;
    StorageData* storage = get_data(app, path, &error);
    if (!storage) {
        return error;
    }
    if (is_read_only) {
        *is_read_only = storage->read_only;
    }
    // storage_path takes the request path from path_aliased, so a path given separately, as during
    // start-up, has to be copied there first.
    if (path != app->path_aliased) {
        mavo_string_set(app->path_aliased, path);
    }
    return storage->fs_api->common.fs_info(storage, storage_path(app, storage), total_space,
                                           free_space);
}

void storage_process_alias(Storage* app, MavoString* path, MavoThreadId thread_id,
                           bool create_folders) {
    const char* appid = mavo_thread_get_appid(thread_id);
    // For an application id "app1", "/data/x" first becomes "/ext/apps_data//x"; then the id goes
    // in at index 15, right after the 15-character prefix, giving "/ext/apps_data/app1/x".
    if (mavo_string_start_with_str(path, "/data")) {
        mavo_string_replace_at(path, 0, 5, "/ext/apps_data/");
        mavo_string_replace_at(path, 15, 0, appid);
        if (!create_folders) {
            return;
        }
        // Create the application's folder (and its parent) when a stat says it is missing;
        // the folder handlers run directly, on paths of their own.
        MavoString* folder = mavo_string_alloc_printf("/ext/apps_data/%s", appid);
        // common_stat and common_mkdir put their own paths into path_aliased, which is often the
        // very string being resolved, so its text is saved here and put back at the end. Without
        // that the request would go on with the folder's path.
        MavoString* request = mavo_string_alloc();
        mavo_string_set(request, app->path_aliased);
        SADataCStat stat = {mavo_string_get_cstr(folder), nullptr, thread_id};
        // Any answer but FSE_OK counts as missing. The parent comes first, since the application's
        // folder goes inside it. The results of both calls are dropped: a parent that already
        // exists must not stop the second one, and the request itself goes on either way.
        if (common_stat(app, stat) != FSE_OK) {
            SADataPath parent = {"/ext/apps_data", thread_id};
            common_mkdir(app, parent);
            SADataPath own = {mavo_string_get_cstr(folder), thread_id};
            common_mkdir(app, own);
        }
        mavo_string_set(app->path_aliased, request);
        mavo_string_free(request);
        mavo_string_free(folder);
    } else if (mavo_string_start_with_str(path, "/assets")) {
        // The same steps with a 7-character alias and a 17-character prefix: "/assets/i" becomes
        // "/ext/apps_assets/app1/i". The folder is not created, whatever create_folders says.
        mavo_string_replace_at(path, 0, 7, "/ext/apps_assets/");
        mavo_string_replace_at(path, 17, 0, appid);
    }
}

void storage_process_message(Storage* app, StorageMessage* message) {
    mavo_check(app && message);
    SAReturn ignored;
    SAData empty;
    memset(&empty, 0, sizeof empty);
    // An unknown command does nothing but still reaches the lock below; otherwise its sender would
    // be left waiting.
    if (message->command <= StorageCommandCommonShutdown) {
        // Both conditional expressions yield references, so process works on the sender's records
        // themselves and the reply lands there without a copy step.
        process(app, StorageCommand(message->command), message->data ? *message->data : empty,
                message->return_data ? *message->return_data : ignored);
    }
    // Emptied, not released: the reserved capacity serves the next request.
    mavo_string_left(app->path_aliased, 0);
    mavo_string_left(app->path_storage, 0);
    // Has to come last: once the bit is set the sender may reclaim its data, reply and lock, so
    // the pointers in `message` must not be used after this.
    mavo_event_flag_set(message->lock, STORAGE_API_LOCK_DONE);
}

} // extern "C"
