// A battery calibration read from its file through the storage service; the bytes are
// checked by the battery arithmetic.
#include <stdlib.h>

#include "applications/services/power/power_battery.h"
#include "applications/services/storage/storage.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

namespace {

constexpr const char* kTag = "PowerSoc";

PowerBatCalibration* load_from(File* file, const char* path) {
    if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Failed to open file: %s", path);
        return nullptr;
    }
    uint8_t header[POWER_BAT_CAL_HEADER_SIZE];
    const size_t got = storage_file_read(file, header, sizeof(header));
    size_t curves_size = 0;
    if (!power_bat_cal_check_header(path, header, got, &curves_size)) {
        return nullptr;
    }
    // A file shorter than its header declares is refused before a buffer of that size is
    // asked for: the header's counts reach 4 GiB.
    if (storage_file_size(file) < POWER_BAT_CAL_HEADER_SIZE + curves_size) {
        return power_bat_cal_from_bytes(path, header, nullptr, 0);
    }
    auto* curves = static_cast<uint8_t*>(malloc(curves_size));
    mavo_check(curves);
    const size_t read = storage_file_read(file, curves, curves_size);
    PowerBatCalibration* cal = power_bat_cal_from_bytes(path, header, curves, read);
    free(curves);
    return cal;
}

} // namespace

extern "C" PowerBatCalibration* power_load_bat_calibration(const char* path) {
    mavo_check(path);
    auto* storage = static_cast<Storage*>(mavo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    PowerBatCalibration* cal = load_from(file, path);
    storage_file_free(file);
    mavo_record_close(RECORD_STORAGE);
    return cal;
}
