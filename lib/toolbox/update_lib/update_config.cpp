/*
 * Finds and validates an update package. The pointer file yields the path of a manifest; loading
 * parses that manifest, resolves its paths against its own folder and checks version, hardware
 * target and the checksum of the updater stage, stopping at the first failure. One file handle in
 * the state serves both the manifest and the stage, so each user must close it before the next
 * opens it. The parsed manifest stays in the state for the caller to read.
 */
#include "toolbox/update_lib/update_config.h"

#include "core/check.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/record.h"
#include "hal/version.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/path.h"

namespace {

constexpr const char* kTag = "Updater";
// The longest path taken from the pointer file, in bytes.
constexpr size_t kMaxPointerSize = 255;
constexpr uint32_t kManifestVersion = 1;

// A handle whose open failed is closed again, so that it can be opened on the next path.
bool open_existing(File* file, const char* path) {
    if (storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        return true;
    }
    if (storage_file_is_open(file)) {
        storage_file_close(file);
    }
    return false;
}

// Expects the manifest to be parsed and its paths already prefixed, and the shared handle to be
// closed. On return the handle is closed again, whatever the result.
UpdateConfigValidation check_stage(UpdateConfig* state) {
    const UpdateManifest* m = state->config;
    const char* stage = mavo_string_get_cstr(m->updater_stage);
    // Tested before opening, so that a manifest without a stage is logged as such and not as a
    // failed open.
    if (mavo_string_empty(m->updater_stage)) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if (!open_existing(state->file, stage)) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Failed to open stage file %s", stage);
        return UpdateConfigValidationStageMissing;
    }
    const uint32_t crc = crc32_calc_file(state->file, nullptr, nullptr);
    // The file is not needed once the checksum is known, and closing here covers both the match
    // and the mismatch.
    storage_file_close(state->file);
    if (crc != m->updater_stage_crc32) {
        mavo_log_print_format(
            MavoLogLevelError, kTag, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage,
            static_cast<unsigned long>(m->updater_stage_crc32), static_cast<unsigned long>(crc));
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

} // namespace

extern "C" {

bool update_config_read_pointer_file(Storage* storage, MavoString* manifest_path_output) {
    mavo_check(storage != nullptr && manifest_path_output != nullptr);
    // Cleared first, so that after a failure the caller finds an empty path and not an earlier
    // one.
    mavo_string_reset(manifest_path_output);
    const char* path = UPDATE_POINTER_FILE_PATH;
    mavo_log_print_format(MavoLogLevelDebug, kTag, "Reading ptr: %s", path);
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Ptr open failed: %s, Err: %s", path,
                              storage_error_get_desc(storage_file_get_error(file)));
    } else {
        char buffer[kMaxPointerSize + 1];
        const size_t n = storage_file_read(file, buffer, kMaxPointerSize);
        const FS_Error error = storage_file_get_error(file);
        // An empty pointer file counts as a failure, and so does a read that delivered some bytes
        // but ended in an error.
        if (error != FSE_OK || n == 0) {
            mavo_log_print_format(MavoLogLevelError, kTag, "Ptr read failed: %s, Bytes: %d",
                                  storage_error_get_desc(error), int(n));
        } else {
            // The length is passed explicitly because the bytes read carry no terminator.
            mavo_string_set_strn(manifest_path_output, buffer, n);
            mavo_log_print_format(MavoLogLevelDebug, kTag, "Update path read: '%s'",
                                  mavo_string_get_cstr(manifest_path_output));
            ok = true;
        }
    }
    if (storage_file_is_open(file)) {
        storage_file_close(file);
    }
    storage_file_free(file);
    return ok;
}

UpdateConfig* update_config_alloc(void) {
    auto* state = static_cast<UpdateConfig*>(pvPortMalloc(sizeof(UpdateConfig)));
    // The storage record stays open for the life of the state, as the file handle was allocated
    // from it.
    state->storage = static_cast<Storage*>(mavo_record_open("storage"));
    state->file = storage_file_alloc(state->storage);
    state->config = updater_manifest_alloc();
    return state;
}

void update_config_free(UpdateConfig* state) {
    mavo_check(state != nullptr);
    updater_manifest_free(state->config);
    // The handle has to go before the record it came from is closed.
    storage_file_free(state->file);
    mavo_record_close("storage");
    vPortFree(state);
}

// Only OK means that every check passed. The manifest can already be filled in when a later check
// fails, so its contents alone say nothing about validity.
UpdateConfigValidation update_config_load(UpdateConfig* state, const char* update_manifest_path) {
    mavo_check(state != nullptr && update_manifest_path != nullptr);
    MavoString* folder = mavo_string_alloc();
    path_extract_dirname(update_manifest_path, folder);
    UpdateConfigValidation result = UpdateConfigValidationOK;
    if (!open_existing(state->file, update_manifest_path)) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Failed to open manifest '%s'",
                              update_manifest_path);
        result = UpdateConfigValidationManifestPathInvalid;
    } else if (!updater_manifest_init_from_file(state->config, state->file)) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Failed to read manifest '%s'",
                              update_manifest_path);
        // Needed on this path as well: without it the handle would still be open at the next load.
        storage_file_close(state->file);
        result = UpdateConfigValidationManifestInvalid;
    } else {
        storage_file_close(state->file);
        // Has to precede the stage check, which opens the stage by the path stored in the
        // manifest.
        updater_manifest_prefix_paths(state->config, mavo_string_get_cstr(folder));
        const UpdateManifest* m = state->config;
        mavo_log_print_format(MavoLogLevelInfo, kTag, "Updater stage from manifest: %s",
                              mavo_string_get_cstr(m->updater_stage));
        const uint8_t device_target = mavo_hal_version_get_hw_target();
        // The version must be exactly 1; any other number, higher ones included, gives this
        // result. It is compared before the other fields are relied on.
        if (m->version != kManifestVersion) {
            mavo_log_print_format(MavoLogLevelError, kTag,
                                  "Manifest version mismatch: expected %d, got %lu",
                                  int(kManifestVersion), static_cast<unsigned long>(m->version));
            result = UpdateConfigValidationOutdatedManifestVersion;
        } else if (m->target != device_target) {
            mavo_log_print_format(MavoLogLevelError, kTag,
                                  "Target mismatch: manifest for '%u', device is '%u'",
                                  unsigned(m->target), unsigned(device_target));
            result = UpdateConfigValidationTargetMismatch;
        } else {
            // Comes last because it reads the whole stage file, which is pointless for a manifest
            // of another version or target.
            result = check_stage(state);
        }
    }
    mavo_string_free(folder);
    return result;
}

// The manifest still belongs to the state: the pointer ends with update_config_free, and another
// load works on the same object.
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state) {
    mavo_check(state != nullptr);
    return state->config;
}

} // extern "C"
