// The caller's side of the storage API: each call becomes one request on the service's queue,
// built on the caller's stack, and waits for the service on a private event flag.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/storage/storage_i.h"
#include "core/check.h"
#include "core/log.h"

namespace {

constexpr const char* kTag = "StorageApi";
// The service takes lengths as 16-bit values, so longer transfers are split into pieces of at most
// 65535 bytes.
constexpr size_t kMaxPiece = UINT16_MAX;
constexpr uint32_t kFileCloseFlag = 1; // StorageEventFlagFileClose

// Traces print addresses relative to the start of SRAM.
constexpr uintptr_t kSramStart = 0x20000000u;
void* sram_offset(const void* pointer) {
    return reinterpret_cast<void*>(uintptr_t(pointer) - kSramStart);
}
void* id_offset(const File* file) {
    return reinterpret_cast<void*>(uintptr_t(file->file_id) - kSramStart);
}

void check_file(const File* file) {
    mavo_check(file);
    mavo_check(file->storage);
}

// The one path to the service for all requests here. The message points at `data` and at `reply`
// on this stack, so the wait has no timeout: returning early would leave the service with pointers
// into a dead frame. Called from the thread that serves the queue, it would wait for itself.
SAReturn request(Storage* storage, StorageCommand command, SAData* data) {
    mavo_check(storage);
    SAReturn reply;
    // A reply the service leaves unset then reads as false or 0 rather than as stack garbage.
    memset(&reply, 0, sizeof reply);
    const StorageMessage message = {mavo_event_flag_alloc(), uint8_t(command), data, &reply};
    mavo_check(mavo_message_queue_put(storage->message_queue, &message, MavoWaitForever) ==
               MavoStatusOk);
    mavo_event_flag_wait(message.lock, STORAGE_API_LOCK_DONE, MavoFlagWaitAny, MavoWaitForever);
    // The flag belongs to this one call and can be freed once the service has signalled that it is
    // done.
    mavo_event_flag_free(message.lock);
    return reply;
}

SAData zeroed() {
    SAData data;
    memset(&data, 0, sizeof data);
    return data;
}

FS_Error path_request(Storage* storage, StorageCommand command, const char* path) {
    SAData data = zeroed();
    // The thread id is taken here, on the caller's side; the same call made in the service's
    // thread would return the service's own id.
    data.path = {path, mavo_thread_get_current_id()};
    return request(storage, command, &data).error_value;
}

// Covers the commands that need nothing but the file and answer with a bool. The reply member read
// must be the one the command fills, hence the separate 64-bit variant below.
bool file_request(File* file, StorageCommand command) {
    check_file(file);
    SAData data = zeroed();
    data.file.file = file;
    return request(file->storage, command, &data).bool_value;
}

uint64_t file_request_u64(File* file, StorageCommand command) {
    check_file(file);
    SAData data = zeroed();
    data.file.file = file;
    return request(file->storage, command, &data).uint64_value;
}

bool open_once(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // Set before the request, so the handle is already marked as a file while the service handles
    // it. storage_file_free later picks the matching close command by this type.
    file->type = FileTypeOpenFile;
    SAData data = zeroed();
    data.fopen = {file, path, uint8_t(access_mode), uint8_t(open_mode),
                  mavo_thread_get_current_id()};
    return request(file->storage, StorageCommandFileOpen, &data).bool_value;
}

bool dir_open_once(File* file, const char* path) {
    file->type = FileTypeOpenDir;
    SAData data = zeroed();
    data.dopen = {file, path, mavo_thread_get_current_id()};
    return request(file->storage, StorageCommandDirOpen, &data).bool_value;
}

// Runs in the storage thread while it publishes: only raises the waiter's flag.
void close_event_callback(const void* message, void* context) {
    mavo_check(context);
    const auto* event = static_cast<const StorageEvent*>(message);
    if (event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        mavo_event_flag_set(static_cast<MavoEventFlag*>(context), kFileCloseFlag);
    }
}

// Repeats `attempt` while the path is already open, waking on every close of the storage.
// The subscription comes first, so a close between a refusal and the wait is not lost.
template <typename Attempt>
bool open_waiting(File* file, Attempt attempt) {
    // The flag is the callback's context and must outlive the subscription.
    MavoEventFlag* closed = mavo_event_flag_alloc();
    MavoPubSub* pubsub = storage_get_pubsub(file->storage);
    MavoPubSubSubscription* subscription =
        mavo_pubsub_subscribe(pubsub, close_event_callback, closed);
    bool opened;
    // The first attempt is made without waiting, and an error other than FSE_ALREADY_OPEN ends the
    // loop. A wake-up does not tell which path was closed: if another file was, the attempt is
    // refused again and the wait resumes. There is no time limit, so a thread that holds the path
    // open itself blocks until some other thread closes it.
    while (!(opened = attempt()) && file->error_id == FSE_ALREADY_OPEN) {
        mavo_event_flag_wait(closed, kFileCloseFlag, MavoFlagWaitAny, MavoWaitForever);
    }
    // Unsubscribing comes before freeing, because a close published in between would set a freed
    // flag.
    mavo_pubsub_unsubscribe(pubsub, subscription);
    mavo_event_flag_free(closed);
    return opened;
}

} // namespace

extern "C" {

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    // There is no default case; a value outside the list falls through to the text after the
    // switch.
    switch (error_id) {
    case FSE_OK:
        return "OK";
    case FSE_NOT_READY:
        return "filesystem not ready";
    case FSE_EXIST:
        return "file/dir already exist";
    case FSE_NOT_EXIST:
        return "file/dir not exist";
    case FSE_INVALID_PARAMETER:
        return "invalid parameter";
    case FSE_DENIED:
        return "access denied";
    case FSE_INVALID_NAME:
        return "invalid name/path";
    case FSE_INTERNAL:
        return "internal error";
    case FSE_NOT_IMPLEMENTED:
        return "function not implemented";
    case FSE_ALREADY_OPEN:
        return "file is already open";
    }
    return "unknown error";
}

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

bool file_info_is_dir(const FileInfo* fileinfo) {
    mavo_check(fileinfo);
    return (fileinfo->flags & FSF_DIRECTORY) != 0;
}

File* storage_file_alloc(Storage* storage) {
    mavo_check(storage);
    // calloc starts the handle with zeroed id and error. The storage pointer is kept for all later
    // requests, so the storage must outlive the handle.
    auto* file = static_cast<File*>(calloc(1, sizeof(File)));
    file->type = FileTypeClosed;
    file->storage = storage;
    mavo_log_print_format(MavoLogLevelTrace, kTag, "File/Dir %p alloc", sram_offset(file));
    return file;
}

void storage_file_free(File* file) {
    check_file(file);
    // An open handle is closed first, so the service does not keep a reference to memory about to
    // be freed. Files and directories have separate close commands, hence the choice by type.
    if (storage_file_is_open(file)) {
        if (storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    mavo_log_print_format(MavoLogLevelTrace, kTag, "File/Dir %p free", sram_offset(file));
    free(file);
}

bool storage_file_is_open(File* file) {
    check_file(file);
    // Answers from the type in the handle, without a request to the service.
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    check_file(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    check_file(file);
    // Reads the error stored in the handle. A later operation on the same file can overwrite it,
    // so fetch it before the next call.
    return FS_Error(file->error_id);
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode) {
    check_file(file);
    mavo_check(path);
    bool opened;
    // With FSOM_NONBLOCKING a path that is already open fails at once, leaving FSE_ALREADY_OPEN in
    // the handle; otherwise the call waits until the path is free. The flag is passed on to the
    // service with the rest of the mode.
    if (open_mode & FSOM_NONBLOCKING) {
        opened = open_once(file, path, access_mode, open_mode);
    } else {
        opened = open_waiting(file, [&] { return open_once(file, path, access_mode, open_mode); });
    }
    mavo_log_print_format(MavoLogLevelTrace, kTag, "File %p - %p open (%s)", sram_offset(file),
                          id_offset(file), path);
    return opened;
}

bool storage_file_close(File* file) {
    // Closing does not release the handle itself; storage_file_free does that.
    const bool closed = file_request(file, StorageCommandFileClose);
    mavo_log_print_format(MavoLogLevelTrace, kTag, "File %p - %p closed", sram_offset(file),
                          id_offset(file));
    return closed;
}

size_t storage_file_read(File* file, void* buff, size_t to_read) {
    check_file(file);
    size_t total = 0;
    while (total < to_read) {
        // A read of 100000 bytes becomes pieces of 65535 and 34465. With to_read at 0 no request
        // is sent, and the handle's error keeps its earlier value.
        const uint16_t piece = uint16_t(to_read - total < kMaxPiece ? to_read - total : kMaxPiece);
        SAData data = zeroed();
        data.fread = {file, static_cast<uint8_t*>(buff) + total, piece};
        const uint16_t done = request(file->storage, StorageCommandFileRead, &data).uint16_value;
        // Counted before the error check, so bytes delivered along with an error are still part of
        // the result.
        total += done;
        // A short piece ends the read even without an error. If 65535 bytes are left and 70000 are
        // asked for, the first piece is full, the second returns 0 and the total is 65535. The
        // caller tells the end of the file from a failure by storage_file_get_error.
        if (file->error_id != FSE_OK || done < piece) {
            break;
        }
    }
    return total;
}

size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    check_file(file);
    size_t total = 0;
    while (total < to_write) {
        // The pieces are separate requests, so another thread's request can be served between two
        // of them: a write above 65535 bytes is not atomic.
        const uint16_t piece =
            uint16_t(to_write - total < kMaxPiece ? to_write - total : kMaxPiece);
        SAData data = zeroed();
        data.fwrite = {file, static_cast<const uint8_t*>(buff) + total, piece};
        const uint16_t done = request(file->storage, StorageCommandFileWrite, &data).uint16_value;
        total += done;
        // Pieces written before a failure stay written. A short count can come without an error,
        // so callers should compare the result with to_write.
        if (file->error_id != FSE_OK || done < piece) {
            break;
        }
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    check_file(file);
    SAData data = zeroed();
    // The offset is 32-bit while tell and size return 64 bits, so one seek can express at most
    // 4294967295.
    data.fseek = {file, offset, from_start};
    return request(file->storage, StorageCommandFileSeek, &data).bool_value;
}

uint64_t storage_file_tell(File* file) {
    return file_request_u64(file, StorageCommandFileTell);
}

uint64_t storage_file_size(File* file) {
    return file_request_u64(file, StorageCommandFileSize);
}

bool storage_file_truncate(File* file) {
    return file_request(file, StorageCommandFileTruncate);
}

bool storage_file_sync(File* file) {
    return file_request(file, StorageCommandFileSync);
}

bool storage_file_eof(File* file) {
    return file_request(file, StorageCommandFileEof);
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    memset(&info, 0, sizeof info);
    // False covers directories and any stat error, such as a storage that is not ready, so it does
    // not prove that the path is free.
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_open(File* file, const char* path) {
    check_file(file);
    mavo_check(path);
    // Directories have no non-blocking mode: the call waits for as long as the path is reported as
    // already open.
    const bool opened = open_waiting(file, [&] { return dir_open_once(file, path); });
    mavo_log_print_format(MavoLogLevelTrace, kTag, "Dir %p - %p open (%s)", sram_offset(file),
                          id_offset(file), path);
    return opened;
}

bool storage_dir_close(File* file) {
    const bool closed = file_request(file, StorageCommandDirClose);
    mavo_log_print_format(MavoLogLevelTrace, kTag, "Dir %p - %p closed", sram_offset(file),
                          id_offset(file));
    return closed;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    check_file(file);
    SAData data = zeroed();
    // The entry comes back through `fileinfo` and `name`; name_length tells the service how large
    // the name buffer is.
    data.dread = {file, fileinfo, name, name_length};
    return request(file->storage, StorageCommandDirRead, &data).bool_value;
}

bool storage_dir_rewind(File* file) {
    return file_request(file, StorageCommandDirRewind);
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    SAData data = zeroed();
    data.ctimestamp = {path, timestamp, mavo_thread_get_current_id()};
    return request(storage, StorageCommandCommonTimestamp, &data).error_value;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    SAData data = zeroed();
    // `fileinfo` may be null when just the existence matters, as storage_get_next_filename does.
    data.cstat = {path, fileinfo, mavo_thread_get_current_id()};
    return request(storage, StorageCommandCommonStat, &data).error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space, bool* is_read_only) {
    SAData data = zeroed();
    // The figures come back through the three pointers; the return value carries the status alone.
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only, mavo_thread_get_current_id()};
    return request(storage, StorageCommandCommonFSInfo, &data).error_value;
}

void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, MavoString* path) {
    mavo_check(path);
    SAData data = zeroed();
    // The string object itself is handed over, so the service can change it in place. The reply is
    // dropped, and the caller gets no sign of a failure.
    data.cresolvepath = {path, mavo_thread_get_current_id()};
    request(storage, StorageCommandCommonResolvePath, &data);
}

// One command serves both comparisons, told apart by check_subdir. For the subdirectory test the
// order matters: path1 is the parent and path2 the child.
static bool equivalent_request(Storage* storage, const char* path1, const char* path2,
                               bool check_subdir) {
    mavo_check(path1);
    mavo_check(path2);
    SAData data = zeroed();
    data.cequivpath = {path1, path2, check_subdir, mavo_thread_get_current_id()};
    return request(storage, StorageCommandCommonEquivalentPath, &data).bool_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return equivalent_request(storage, path1, path2, false);
}

bool storage_common_is_subdir(Storage* storage, const char* parent, const char* child) {
    return equivalent_request(storage, parent, child, true);
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    const FS_Error e = storage_common_mkdir(storage, path);
    // An existing entry counts as success, but FSE_EXIST does not tell a file from a directory.
    return e == FSE_OK || e == FSE_EXIST;
}

bool storage_simply_mkpath(Storage* storage, const char* path) {
    mavo_check(path);
    // Trying the full path first costs a single request when the parent already exists or the
    // directory is there.
    if (storage_simply_mkdir(storage, path)) {
        return true;
    }
    MavoString* prefix = mavo_string_alloc();
    bool made = true;
    // For "/ext/a/b" the loop makes "/ext" and "/ext/a". The search starts at the second character
    // because a leading slash would give an empty prefix; the path[0] test keeps it from starting
    // past the end of an empty string. The first prefix that is neither made nor already present
    // ends the loop.
    for (const char* slash = strchr(path + (path[0] ? 1 : 0), '/'); slash && made;
         slash = strchr(slash + 1, '/')) {
        mavo_string_set_strn(prefix, path, size_t(slash - path));
        made = storage_simply_mkdir(storage, mavo_string_get_cstr(prefix));
    }
    mavo_string_free(prefix);
    // The loop stops at the last slash, so the final component still has to be made here.
    return made && storage_simply_mkdir(storage, path);
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, MavoString* nextfilename,
                               uint8_t max_len) {
    mavo_check(dirname && filename && fileextension && nextfilename);
    MavoString* candidate = mavo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t n = 0;
    // With "shot.png" and "shot1.png" present, the loop stops at "shot2.png" with n at 2. Any stat
    // result other than FSE_OK ends it, not just a missing file. Nothing is created, so two
    // callers can be given the same name.
    while (storage_common_stat(storage, mavo_string_get_cstr(candidate), nullptr) == FSE_OK) {
        ++n;
        mavo_string_printf(candidate, "%s/%s%d%s", dirname, filename, int(n), fileextension);
    }
    if (n > 0 && max_len > strlen(filename)) {
        // The result is the bare name, such as "shot2": the caller has to add the directory and
        // the extension again.
        mavo_string_printf(nextfilename, "%s%d", filename, int(n));
    } else {
        mavo_string_set_str(nextfilename, filename);
    }
    mavo_string_free(candidate);
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    // Sends the partitioning command, a different request from the one storage_sd_format makes.
    return path_request(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_mount(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDMount, path);
}

FS_Error storage_sd_unmount(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDUnmount, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    // `info` is required here, unlike the optional `fileinfo` of storage_common_stat.
    mavo_check(info);
    SAData data = zeroed();
    data.sdinfo = {path, info, mavo_thread_get_current_id()};
    return request(storage, StorageCommandSDInfo, &data).error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDStatus, path);
}

bool storage_backup_set_readonly(Storage* storage, bool readonly) {
    SAData data = zeroed();
    data.readonly.readonly = readonly;
    return request(storage, StorageCommandBackupReadOnly, &data).bool_value;
}

void storage_common_shutdown(Storage* storage) {
    SAData data = zeroed();
    // Blocks until the service has answered; the reply is not looked at.
    request(storage, StorageCommandCommonShutdown, &data);
}

MavoPubSub* storage_get_pubsub(Storage* storage) {
    mavo_check(storage);
    // Read straight from the storage object, without a request, so subscribing does not go through
    // the queue. The storage keeps ownership, and callers must not free it.
    return storage->pubsub;
}

} // extern "C"
