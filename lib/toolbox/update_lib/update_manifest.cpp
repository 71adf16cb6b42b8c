#include "toolbox/update_lib/update_manifest.h"

#include <cjson/cJSON.h>

#include "core/check.h"
#include "core/heap.h"
#include "toolbox/path.h"

namespace {

constexpr uint64_t kMaxManifestSize = 10240;

uint32_t number_or_zero(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItem(root, key);
    return cJSON_IsNumber(item) ? uint32_t(item->valuedouble) : 0;
}

void string_or_empty(const cJSON* root, const char* key, MavoString* out) {
    const cJSON* item = cJSON_GetObjectItem(root, key);
    const char* text = cJSON_GetStringValue(item);
    mavo_string_set_str(out, text != nullptr ? text : "");
}

MavoString* path_field(const UpdateManifest* m, UpdateManifestPath path) {
    switch (path) {
    case UpdateManifestPathStage:
        return m->updater_stage;
    case UpdateManifestPathResources:
        return m->updater_resources;
    case UpdateManifestPath917:
        return m->updater_sil_fw;
    case UpdateManifestPath917Radio:
        return m->updater_sil_radio_fw;
    case UpdateManifestPathDfu:
        return m->updater_dfu;
    }
    return nullptr;
}

} // namespace

extern "C" {

UpdateManifest* updater_manifest_alloc(void) {
    auto* m = static_cast<UpdateManifest*>(pvPortMalloc(sizeof(UpdateManifest)));
    m->updater_stage = mavo_string_alloc();
    m->updater_resources = mavo_string_alloc();
    m->updater_sil_fw = mavo_string_alloc();
    m->updater_sil_radio_fw = mavo_string_alloc();
    m->updater_dfu = mavo_string_alloc();
    m->update_name = mavo_string_alloc();
    return m;
}

void updater_manifest_free(UpdateManifest* manifest) {
    if (manifest == nullptr) {
        return;
    }
    MavoString* const strings[] = {manifest->updater_stage,  manifest->updater_resources,
                                   manifest->updater_sil_fw, manifest->updater_sil_radio_fw,
                                   manifest->updater_dfu,    manifest->update_name};
    for (MavoString* s : strings) {
        mavo_string_free(s);
    }
    vPortFree(manifest);
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    mavo_check(manifest != nullptr && file != nullptr);
    const uint64_t size = storage_file_size(file);
    if (size == 0 || size > kMaxManifestSize) {
        return false;
    }
    auto* text = static_cast<char*>(pvPortMalloc(size_t(size) + 1));
    const bool read = storage_file_read(file, text, size_t(size)) == size;
    text[size] = '\0';
    const bool parsed = read && updater_manifest_init_from_memory(manifest, text, size_t(size));
    vPortFree(text);
    return parsed;
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json_data,
                                       size_t json_size) {
    mavo_check(manifest != nullptr && json_data != nullptr);
    cJSON* root = cJSON_ParseWithLength(json_data, json_size);
    if (root == nullptr) {
        return false;
    }
    manifest->version = number_or_zero(root, "version");
    manifest->updater_stage_crc32 = number_or_zero(root, "updater_stage_crc32");
    manifest->security_flags = number_or_zero(root, "security_flags");
    const cJSON* target = cJSON_GetObjectItem(root, "target");
    manifest->target = cJSON_IsNumber(target) ? uint8_t(target->valueint & 0xFF) : 0;
    string_or_empty(root, "updater_stage", manifest->updater_stage);
    string_or_empty(root, "updater_resources", manifest->updater_resources);
    string_or_empty(root, "updater_sil_fw", manifest->updater_sil_fw);
    string_or_empty(root, "updater_sil_radio_fw", manifest->updater_sil_radio_fw);
    string_or_empty(root, "updater_dfu", manifest->updater_dfu);
    string_or_empty(root, "update_name", manifest->update_name);
    cJSON_Delete(root);
    return true;
}

void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    mavo_check(manifest != nullptr && prefix != nullptr);
    MavoString* joined = mavo_string_alloc();
    for (int p = UpdateManifestPathStage; p <= UpdateManifestPathDfu; ++p) {
        MavoString* field = path_field(manifest, UpdateManifestPath(p));
        if (mavo_string_empty(field)) {
            continue;
        }
        path_concat(prefix, mavo_string_get_cstr(field), joined);
        mavo_string_set(field, joined);
    }
    mavo_string_free(joined);
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
    mavo_check(manifest != nullptr);
    return manifest->version;
}

uint8_t updater_manifest_get_target(const UpdateManifest* manifest) {
    mavo_check(manifest != nullptr);
    return manifest->target;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    mavo_check(manifest != nullptr);
    return manifest->updater_stage_crc32;
}

const MavoString* updater_manifest_get_path(const UpdateManifest* manifest,
                                            UpdateManifestPath path) {
    mavo_check(manifest != nullptr);
    return path_field(manifest, path);
}

} // extern "C"
