// The runtime's start-up: from main to a running set of services.
#pragma once

#include <stdint.h>

#include "core/version.h"
#include "lib/firmware_applications_u5/applications.h"

#ifdef __cplusplus
extern "C" {
#endif

void mavo_init(void);
void mavo_run(void);
__attribute__((noreturn)) void mavo_background(void);

// The body of the "Init" thread (core/main.cpp).
int32_t init_task(void* context);

void morvik_init(void);
void morvik_print_version(const char* target, const Version* version);
void morvik_init_services(void);

#ifdef __cplusplus
}
#endif
