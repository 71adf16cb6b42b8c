// The updater's services on the board without the power service: "StorageSrv", a stand-in
// for "PowerSrv" (it publishes the record "power" with an event channel, which is all the
// storage service asks of it) and "UpdateExecutorSvc", in the order of the updater image's
// table. The stand-in also logs, every second under "Test", the heap's lowest free size since
// the boot, for the benchmark.
#include "applications/services/power/power.h"
#include "applications/services/storage/storage_i.h"
#include "applications/system/updater/update_executor.h"
#include "core/check.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "lib/firmware_applications_u5/applications.h"

struct Power {
    MavoPubSub* event_pubsub;
};

extern "C" MavoPubSub* power_get_pubsub(Power* power) {
    mavo_check(power);
    return power->event_pubsub;
}

namespace {

Power g_power;

int32_t power_stand_in(void*) {
    g_power.event_pubsub = mavo_pubsub_alloc();
    mavo_record_create(RECORD_POWER, &g_power);
    for (;;) {
        mavo_delay_ms(1000);
        mavo_log_print_format(MavoLogLevelInfo, "Test", "heap lowest free %u of %u",
                              unsigned(xPortGetMinimumEverFreeHeapSize()),
                              unsigned(xPortGetTotalHeapSize()));
    }
}

} // namespace

extern "C" {
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, MorvikInternalApplicationFlagDefault},
    {power_stand_in, "PowerSrv", "power_srv", 2048, MorvikInternalApplicationFlagDefault},
    {update_executor_srv, "UpdateExecutorSvc", "update_executor", 2048,
     MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = sizeof(MORVIK_SERVICES) / sizeof(MORVIK_SERVICES[0]);
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
