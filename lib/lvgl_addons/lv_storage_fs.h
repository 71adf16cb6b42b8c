// The graphics library's file-system driver on the storage service: drive 'C', also the
// default drive (a path without "X:" is handed to it whole).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Opens the "storage" record and registers the driver (once, after lv_init).
void lv_storage_driver_init(void);

#ifdef __cplusplus
}
#endif
