// One storage's state: its status, read-only flag, last-change stamp and open entries.
#include <stdlib.h>

#include "applications/services/storage/storage_i.h"
#include "core/check.h"
#include "hal/rtc.h"

namespace {

// The entry of `file`: the handle itself and the identity it was given at registration.
StorageFile* find(const File* file, StorageData* storage) {
    // Both tests must hold: file_id is the low 32 bits of the entry's address, so a handle whose
    // id belongs to an earlier registration, or a second handle carrying a copied id, matches
    // nothing.
    for (StorageFile* entry = storage->files; entry; entry = entry->next) {
        if (entry->file == file && file->file_id == uint32_t(uintptr_t(entry))) {
            return entry;
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

// Must run before the backend's init, which stores its own state in data; run afterwards, it would
// drop that pointer and the list of open entries. The status stays not ready until a mount
// succeeds.
void storage_data_init(StorageData* storage) {
    mavo_check(storage);
    storage->data = nullptr;
    storage->status = StorageStatusNotReady;
    storage->files = nullptr;
}

StorageStatus storage_data_status(StorageData* storage) {
    return storage->status;
}

const char* storage_data_status_text(StorageData* storage) {
    switch (storage->status) {
    case StorageStatusOK:
        return "ok";
    case StorageStatusNotReady:
        return "not ready";
    case StorageStatusNotMounted:
        return "not mounted";
    case StorageStatusNoFS:
        return "no filesystem";
    case StorageStatusNotAccessible:
        return "not accessible";
    case StorageStatusErrorInternal:
        return "internal";
    }
    return "unknown";
}

void storage_data_timestamp(StorageData* storage) {
    storage->timestamp = uint32_t(mavo_hal_rtc_get_timestamp());
}

uint32_t storage_data_get_timestamp(StorageData* storage) {
    return storage->timestamp;
}

void storage_set_read_only(StorageData* storage, bool read_only) {
    storage->read_only = read_only;
}

bool storage_is_read_only(StorageData* storage) {
    return storage->read_only;
}

bool storage_has_file(const File* file, StorageData* storage) {
    return find(file, storage) != nullptr;
}

bool storage_path_already_open(const MavoString* path, uint8_t access_mode, StorageData* storage) {
    // Two opens of one path get along only when both ask for plain FSAM_READ: 1 against 1 passes,
    // while 1 against 3, 2 against 2 and 3 against 3 count as conflicts.
    for (const StorageFile* entry = storage->files; entry; entry = entry->next) {
        if (mavo_string_cmp(entry->path, path) == 0 &&
            (entry->access_mode != access_mode || access_mode != FSAM_READ)) {
            return true;
        }
    }
    return false;
}

void storage_push_storage_file(File* file, const MavoString* path, uint8_t access_mode,
                               StorageData* storage) {
    // Zeroed memory leaves file_data null until the backend's open attaches its object. The entry
    // has its own path string, freed again in storage_pop_storage_file.
    auto* entry = static_cast<StorageFile*>(calloc(1, sizeof(StorageFile)));
    entry->file = file;
    entry->path = mavo_string_alloc();
    mavo_string_set(entry->path, path);
    entry->access_mode = access_mode;
    entry->next = storage->files;
    storage->files = entry;
    file->file_id = uint32_t(uintptr_t(entry));
}

bool storage_pop_storage_file(File* file, StorageData* storage) {
    // Walks the links rather than the entries, so that unhooking the first entry updates
    // storage->files by the same assignment as any later one.
    for (StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        StorageFile* entry = *link;
        if (entry->file == file && file->file_id == uint32_t(uintptr_t(entry))) {
            *link = entry->next;
            mavo_string_free(entry->path);
            // Frees the entry but not file_data: the backend's close has to release that object
            // first, while the entry can still be found.
            free(entry);
            return true;
        }
    }
    return false;
}

void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    StorageFile* entry = find(file, storage);
    // The handle must be registered by now, so the push comes before the backend's open and the
    // pop after its close.
    mavo_check(entry);
    entry->file_data = file_data;
}

void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    StorageFile* entry = find(file, storage);
    mavo_check(entry);
    return entry->file_data;
}

} // extern "C"
