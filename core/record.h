// The registry of named records: a service publishes its public object under a fixed name,
// clients open it by name. Opening a name that is not published yet waits until it is.
// Thread-only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MavoRecordFlagReady = 1,
    MavoRecordFlagReleased = 2,
} MavoRecordFlag;

void mavo_record_init(void);
// Publishes `data` under `name`, once per name. `name` must live for the whole run.
void mavo_record_create(const char* name, void* data);
// Waits until `name` is published.
void* mavo_record_open(const char* name);
// Null when `timeout` ticks passed without a publication.
void* mavo_record_open_ex(const char* name, uint32_t timeout);
void mavo_record_close(const char* name);

#ifdef __cplusplus
}
#endif
