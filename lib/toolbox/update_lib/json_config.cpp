/*
 * Loads a whole JSON file into a cJSON tree, serves booleans from that tree and puts it back on
 * the card when the accessor is freed. Opening has to come first and must not end in an Error
 * status, because reads and writes check that a tree exists. Changes stay in memory until the free
 * call, so losing the accessor before then loses them.
 */
#include "toolbox/update_lib/json_config.h"

#include <cjson/cJSON.h>
#include <string.h>

#include "core/check.h"
#include "core/heap.h"
#include "core/record.h"
#include "toolbox/storage_link.h"

struct JsonConfig {
    char* file_path;
    cJSON* root;
    // Set by each write, by a default stored during a read, and by starting from an empty object.
    // A file that parsed and was merely read is left untouched.
    bool write_pending;
};

namespace {

char* copy_of(const char* text) {
    const size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(pvPortMalloc(size));
    memcpy(copy, text, size);
    return copy;
}

// An empty object that must reach the file.
JsonConfigStatus start_empty(JsonConfig* config) {
    config->root = cJSON_CreateObject();
    config->write_pending = true;
    return JsonConfigStatusMissing;
}

// Missing still leaves a usable tree, while Error, from a short read, leaves the root null. The
// free call then writes nothing, so a file that could not be read is not replaced by an empty
// object.
JsonConfigStatus read_object(JsonConfig* config, File* file) {
    const uint64_t size = storage_file_size(file);
    if (size == 0) {
        return start_empty(config);
    }
    auto* text = static_cast<char*>(pvPortMalloc(size_t(size) + 1));
    JsonConfigStatus status = JsonConfigStatusError;
    if (storage_file_read(file, text, size_t(size)) == size) {
        config->root = cJSON_ParseWithLength(text, size_t(size));
        status = config->root != nullptr ? JsonConfigStatusOk : start_empty(config);
    }
    // The tree holds its own copies of keys and values, so the text can go as soon as parsing
    // ends.
    vPortFree(text);
    return status;
}

JsonConfigStatus write_object(const JsonConfig* config, Storage* storage) {
    char* text = cJSON_Print(config->root);
    mavo_check(text != nullptr);
    const size_t size = strlen(text);
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    if (storage_file_open(file, config->file_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        if (storage_file_write(file, text, size) == size) {
            status = JsonConfigStatusOk;
        }
    }
    if (storage_file_is_open(file)) {
        storage_file_close(file);
    }
    storage_file_free(file);
    cJSON_free(text);
    return status;
}

} // namespace

extern "C" {

JsonConfig* json_config_alloc(void) {
    return static_cast<JsonConfig*>(pvPortMalloc(sizeof(JsonConfig)));
}

JsonConfigStatus json_config_open(JsonConfig* config, const char* file_path) {
    mavo_check(config != nullptr && file_path != nullptr);
    // One accessor serves one file: a second open would leak the first path and tree.
    mavo_check(config->file_path == nullptr);
    config->file_path = copy_of(file_path);
    auto* storage = static_cast<Storage*>(mavo_record_open("storage"));
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    if (storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        status = read_object(config, file);
    }
    if (storage_file_is_open(file)) {
        storage_file_close(file);
    }
    storage_file_free(file);
    mavo_record_close("storage");
    return status;
}

JsonConfigStatus json_config_read_bool(JsonConfig* config, const char* key, bool* val,
                                       const bool* val_default) {
    mavo_check(config != nullptr && config->root != nullptr && key != nullptr && val != nullptr);
    const cJSON* item = cJSON_GetObjectItem(config->root, key);
    if (cJSON_IsBool(item)) {
        *val = cJSON_IsTrue(item);
        return JsonConfigStatusOk;
    }
    // The default goes into the tree too, so it reaches the file, yet the result stays Missing to
    // tell it from a stored value.
    if (val_default != nullptr) {
        json_config_write_bool(config, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool val) {
    mavo_check(config != nullptr && config->root != nullptr && key != nullptr);
    // cJSON appends without looking for duplicates and a lookup returns the first match, so
    // without this removal the old value would keep winning.
    cJSON_DeleteItemFromObject(config->root, key);
    cJSON_AddBoolToObject(config->root, key, val);
    config->write_pending = true;
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_free(JsonConfig* config) {
    mavo_check(config != nullptr);
    JsonConfigStatus status = JsonConfigStatusOk;
    if (config->write_pending && config->root != nullptr) {
        auto* storage = static_cast<Storage*>(mavo_record_open("storage"));
        status = write_object(config, storage);
        mavo_record_close("storage");
    }
    if (config->file_path != nullptr) {
        vPortFree(config->file_path);
    }
    cJSON_Delete(config->root);
    vPortFree(config);
    return status;
}

} // extern "C"
