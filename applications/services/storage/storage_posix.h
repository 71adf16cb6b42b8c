// The state of a descriptor-style file interface: small integer descriptors standing for
// storage API handles. The service creates it as the last step of its start-up; nothing in
// the image uses descriptors yet, so it stays empty.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "applications/services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates the single instance for `storage`; a second call is a crash.
void storage_posix_api_init(Storage* storage);

// For inspection: the storage the instance serves (null before the start-up) and the number
// of descriptors it holds.
Storage* storage_posix_api_storage(void);
size_t storage_posix_api_descriptor_count(void);

#ifdef __cplusplus
}
#endif
