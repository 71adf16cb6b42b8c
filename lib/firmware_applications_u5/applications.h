// What runs on the device: the service table and the start-up hook table. Adding or removing a
// service is done by editing these tables only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*MorvikInternalApplicationEntry)(void* context);

typedef enum {
    MorvikInternalApplicationFlagDefault = 0,
    MorvikInternalApplicationFlagInsomniaSafe = 1,
} MorvikInternalApplicationFlag;

typedef struct {
    MorvikInternalApplicationEntry app;
    const char* name;
    const char* appid;
    size_t stack_size;
    MorvikInternalApplicationFlag flags;
} MorvikInternalApplication;

typedef struct {
    void (*callback)(void);
    size_t stack_size;
} MorvikInternalOnStartHook;

// Started in table order.
extern const MorvikInternalApplication MORVIK_SERVICES[];
extern const size_t MORVIK_SERVICES_COUNT;

// Each run once in a short-lived thread, after the services.
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[];
extern const size_t MORVIK_ON_SYSTEM_START_COUNT;

#ifdef __cplusplus
}
#endif
