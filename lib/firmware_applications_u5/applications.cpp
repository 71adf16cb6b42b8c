#include "lib/firmware_applications_u5/applications.h"

#include "applications/services/font_registry/font_registry.h"
#include "applications/services/power/power.h"
#include "applications/services/storage/storage_i.h"
#if MORVIK_UPDATE_EXECUTOR
#include "applications/system/updater/update_executor.h"
#endif

namespace {

void font_registry_on_start() {
    font_registry_startup(nullptr);
}

} // namespace

// Each service's row is added with the service. The update executor needs a JSON library,
// which only the board's build has so far.
extern "C" {

extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, MorvikInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, MorvikInternalApplicationFlagDefault},
#if MORVIK_UPDATE_EXECUTOR
    {update_executor_srv, "UpdateExecutorSvc", "update_executor", 2048,
     MorvikInternalApplicationFlagDefault},
#endif
};
extern const size_t MORVIK_SERVICES_COUNT = sizeof(MORVIK_SERVICES) / sizeof(MORVIK_SERVICES[0]);

extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {
    {font_registry_on_start, 1024},
};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT =
    sizeof(MORVIK_ON_SYSTEM_START) / sizeof(MORVIK_ON_SYSTEM_START[0]);
}
