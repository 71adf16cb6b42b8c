// The update package's manifest: a JSON file naming the package's files and the values that
// prove the package fits this device.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mavo_string.h"
#include "toolbox/storage_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    MavoString* updater_stage;
    MavoString* updater_resources;
    MavoString* updater_sil_fw;
    MavoString* updater_sil_radio_fw;
    MavoString* updater_dfu;
    MavoString* update_name;
    uint32_t security_flags;
    uint8_t target;
} UpdateManifest;

typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);
// The whole file (1 to 10240 bytes) parsed; false when it cannot be read or parsed.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
// Missing or mistyped keys give 0 or ""; false only when the text does not parse.
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json_data,
                                       size_t json_size);
// Joins every non-empty path field to `prefix` with one slash.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
// Null for a value outside the enumeration.
const MavoString* updater_manifest_get_path(const UpdateManifest* manifest,
                                            UpdateManifestPath path);

#ifdef __cplusplus
}
#endif
