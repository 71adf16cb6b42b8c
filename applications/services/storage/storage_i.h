// Inside the storage service: the request records that travel on its queue, the service
// object, the storages with their open entries and the backend's operation table.
#pragma once

#include "applications/services/storage/storage.h"
#include "core/sync.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Request protocol ---------------------------------------------------------------------

typedef MavoEventFlag* MavoApiLock;
#define STORAGE_API_LOCK_DONE 1u

// The end of the list matters: storage_process_message accepts numbers up to
// StorageCommandCommonShutdown, so a command numbered above 28 would be skipped, its reply left
// unwritten although its lock is still set.
typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    uint8_t access_mode;
    uint8_t open_mode;
    // Needed to resolve "/data" and "/assets", which stand for folders named after the calling
    // thread's application id; the handlers run in the storage thread, so the caller has to be
    // named.
    MavoThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    // Sixteen bits, as is the count in the reply, so one request moves at most 65535 bytes.
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    MavoThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    // May be null; then the request just reports whether the path's storage is ready.
    uint32_t* timestamp;
    MavoThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    // The service itself passes null here, when storage_process_alias only wants to know whether a
    // folder exists.
    FileInfo* fileinfo;
    MavoThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    MavoThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    // Both input and output: the aliases are replaced in this string itself, and the reply record
    // carries nothing.
    MavoString* path;
    MavoThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    // When true, path1 is the folder, and path2 passes if it is that folder or lies anywhere below
    // it.
    bool check_subdir;
    MavoThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    uint32_t id;
} SADataError;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    MavoThreadId thread_id;
} SADataPath;

typedef struct {
    const char* path;
    SDInfo* info;
    MavoThreadId thread_id;
} SAInfo;

typedef struct {
    bool readonly;
} SAReadOnly;

// Carries no tag: the command alone tells process which member to read, so a sender must fill the
// member that belongs to its command.
typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataError error;
    SADataFile file;
    SADataPath path;
    SAInfo sdinfo;
    SAReadOnly readonly;
} SAData;

// Also chosen by the command: an open or close answers in bool_value, a read or write in
// uint16_value, tell and size in uint64_value. Resolving a path and shutting down write no member.
typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    MavoApiLock lock;
    uint8_t command; // StorageCommand
    // Either pointer may be null: missing data is read as all zeros and a missing reply goes to a
    // scratch value. Both targets belong to the sender and must live until the lock is set.
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

// ---- The service ---------------------------------------------------------------------------

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    // Doubles as the array size in Storage and as the answer of type_by_path for a path that
    // belongs to no storage.
    ST_MAX = 2,
} StorageType;

typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

#define STORAGE_QUEUE_LENGTH 8u
#define STORAGE_GATE_SERVING 1u
#define STORAGE_PATH_RESERVE 256u

typedef struct StorageData StorageData;

// One open file or directory of a storage.
typedef struct StorageFile {
    // The caller's handle, kept by pointer; it must outlive the entry, since a shutdown syncs
    // through it.
    File* file;
    void* file_data;     // the backend's object
    MavoString* path;    // the request path after alias resolution
    uint8_t access_mode; // FS_AccessMode; 0 for a directory
    struct StorageFile* next;
} StorageFile;

// Every ctx here is the StorageData itself, as passed by the request handlers, not its data field;
// a backend reaches its own context through that field.
typedef struct {
    bool (*open)(void* ctx, File* file, const char* path, FS_AccessMode access_mode,
                 FS_OpenMode open_mode);
    bool (*close)(void* ctx, File* file);
    uint32_t (*read)(void* ctx, File* file, void* buff, uint32_t bytes);
    uint32_t (*write)(void* ctx, File* file, const void* buff, uint32_t bytes);
    bool (*seek)(void* ctx, File* file, uint32_t offset, bool from_start);
    uint64_t (*tell)(void* ctx, File* file);
    bool (*truncate)(void* ctx, File* file);
    uint64_t (*size)(void* ctx, File* file);
    bool (*sync)(void* ctx, File* file);
    bool (*eof)(void* ctx, File* file);
} FS_File_Api;

typedef struct {
    bool (*open)(void* ctx, File* file, const char* path);
    bool (*close)(void* ctx, File* file);
    bool (*read)(void* ctx, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*rewind)(void* ctx, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*stat)(void* ctx, const char* path, FileInfo* fileinfo);
    FS_Error (*remove)(void* ctx, const char* path);
    FS_Error (*mkdir)(void* ctx, const char* path);
    FS_Error (*fs_info)(void* ctx, const char* fs_path, uint64_t* total_space,
                        uint64_t* free_space);
    // Takes no ctx and receives the aliased request paths, still beginning with "/ext" or "/bkp",
    // whereas stat, remove and mkdir receive backend paths built by storage_path.
    bool (*equivalent_path)(const char* path1, const char* path2);
} FS_Common_Api;

typedef struct {
    FS_Error (*mount)(void* ctx);
    FS_Error (*unmount)(void* ctx);
    FS_Error (*format)(void* ctx);
    FS_Error (*info)(void* ctx, SDInfo* info);
    const char* (*prefix)(void* ctx);
} FS_Storage_Api;

typedef struct {
    FS_File_Api file;
    FS_Dir_Api dir;
    FS_Common_Api common;
    FS_Storage_Api storage;
} FS_Api;

typedef struct {
    void (*tick)(StorageData* storage);
} StorageApi;

struct StorageData {
    const FS_Api* fs_api;
    StorageApi api;
    void* data; // the backend's context
    StorageStatus status;
    StorageFile* files; // newest first
    uint32_t timestamp; // RTC seconds of the last modifying operation
    // Enforced by the request handlers, which answer FSE_DENIED before the backend is called.
    bool read_only;
};

struct Storage {
    MavoMessageQueue* message_queue;
    MavoEventFlag* shutdown_gate;
    StorageData storage[ST_MAX];
    MavoPubSub* pubsub;
    // One pair of path buffers for the whole service: handlers overwrite them, so requests must be
    // handled one at a time, in the storage thread.
    MavoString* path_aliased;
    MavoString* path_storage;
};

// Thread entry of "StorageSrv": start-up, the record "storage", then requests for ever.
int32_t storage_srv(void* context);
Storage* storage_app_alloc(void);
void storage_process_message(Storage* app, StorageMessage* message);
FS_Error storage_process_common_fs_info(Storage* app, MavoString* path, uint64_t* total_space,
                                        uint64_t* free_space, bool* is_read_only);
void storage_process_alias(Storage* app, MavoString* path, MavoThreadId thread_id,
                           bool create_folders);

// The backend's object of the open entry of `file` (a handle without an entry is a crash).
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
void* storage_get_storage_file_data(const File* file, StorageData* storage);

void storage_data_init(StorageData* storage);
StorageStatus storage_data_status(StorageData* storage);
const char* storage_data_status_text(StorageData* storage);
void storage_data_timestamp(StorageData* storage);
uint32_t storage_data_get_timestamp(StorageData* storage);
void storage_set_read_only(StorageData* storage, bool read_only);
bool storage_is_read_only(StorageData* storage);
bool storage_has_file(const File* file, StorageData* storage);
bool storage_path_already_open(const MavoString* path, uint8_t access_mode, StorageData* storage);
// Goes before the backend's open, and storage_pop_storage_file after the backend's close, so that
// the entry is there to hold file_data in between.
void storage_push_storage_file(File* file, const MavoString* path, uint8_t access_mode,
                               StorageData* storage);
bool storage_pop_storage_file(File* file, StorageData* storage);

#ifdef __cplusplus
}
#endif
