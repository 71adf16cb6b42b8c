// The co-processor updater on the board: the test image starts "StorageSrv" and a "Runner"
// that stands in for the power service and the update worker. It runs the updater with the
// parameters of coprocessor_scenarios.h against the co-processor part on USART2, reports each
// attempt and the progress it saw under the tag "Test", and ends the boot with a reset.
#include <stdint.h>

#include "applications/services/power/power.h"
#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_i.h"
#include "applications/system/updater/sl_updater.h"
#include "coprocessor_scenarios.h"
#include "core/check.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "hal/power.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/memory_map.h"

// The power service as far as the storage service sees it: a record with an event channel.
struct Power {
    MavoPubSub* event_pubsub;
};

extern "C" MavoPubSub* power_get_pubsub(Power* power) {
    mavo_check(power);
    return power->event_pubsub;
}

namespace {

#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)

Power g_power;

CoprocessorRun parameters() {
    const auto* bytes =
        reinterpret_cast<const volatile uint8_t*>(uintptr_t(stm32u5::address::BackupSram + 0x100));
    return {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]};
}

// What the progress callback saw during one attempt.
struct Progress {
    uint32_t uploads;
    uint32_t last_upload;
    bool uploads_rise; // each upload percentage at least the one before
    uint32_t install_reports;
    uint32_t max_install;
};

void on_progress(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    auto* p = static_cast<Progress*>(context);
    if (phase == SlUpdaterProgressPhaseUploading) {
        p->uploads_rise = p->uploads_rise && percentage >= p->last_upload;
        p->last_upload = percentage;
        ++p->uploads;
    } else if (phase == SlUpdaterProgressPhaseAwaitingInstall) {
        ++p->install_reports;
        p->max_install = percentage > p->max_install ? percentage : p->max_install;
    }
}

const char* path_of(const CoprocessorRun& run) {
    if (run.missing_file) {
        return COPROCESSOR_MISSING_PATH;
    }
    return run.stack_image ? COPROCESSOR_STACK_PATH : COPROCESSOR_FIRMWARE_PATH;
}

int32_t runner(void*) {
    g_power.event_pubsub = mavo_pubsub_alloc();
    mavo_record_create(RECORD_POWER, &g_power);
    auto* storage = static_cast<Storage*>(mavo_record_open(RECORD_STORAGE));
    const CoprocessorRun run = parameters();
    const size_t free_before = xPortGetFreeHeapSize();
    SlUpdater* updater = sl_updater_alloc();
    for (uint32_t attempt = 0; attempt < run.attempts; ++attempt) {
        Progress progress{0, 0, true, 0, 0};
        sl_updater_set_progress_callback(updater, on_progress, &progress);
        const uint32_t start = mavo_get_tick();
        const SlUpdaterStatus status =
            sl_updater_run(updater, path_of(run), run.stack_image != 0, run.install_timeout,
                           uint8_t(run.first_throttle + attempt));
        REPORT("attempt %lu status %d ms %lu uploads %lu last %lu rising %d installs %lu max %lu",
               (unsigned long)attempt + 1, int(status), (unsigned long)(mavo_get_tick() - start),
               (unsigned long)progress.uploads, (unsigned long)progress.last_upload,
               int(progress.uploads_rise), (unsigned long)progress.install_reports,
               (unsigned long)progress.max_install);
        if (status != SlUpdaterStatusFailure) {
            break;
        }
    }
    sl_updater_free(updater);
    REPORT("heap kept %d", int(xPortGetFreeHeapSize() == free_before));
    storage_common_shutdown(storage);
    REPORT("done");
    mavo_delay_ms(100); // the log's last lines on the line
    mavo_hal_power_reset();
    return 0;
}

} // namespace

extern "C" {
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, MorvikInternalApplicationFlagDefault},
    {runner, "Runner", nullptr, 5120, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 2;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
