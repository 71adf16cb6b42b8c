#include "lib/firmware_applications_u5/applications.h"

#include "applications/services/storage/storage_i.h"

// Each service's row is added with the service.
extern "C" {

extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = sizeof(MORVIK_SERVICES) / sizeof(MORVIK_SERVICES[0]);

extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT =
    sizeof(MORVIK_ON_SYSTEM_START) / sizeof(MORVIK_ON_SYSTEM_START[0]);
}
