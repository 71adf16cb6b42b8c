// CRC-32 (the reflected polynomial 0xEDB88320 of zlib, PNG and Ethernet) of buffers and files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "toolbox/storage_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*FileCrcProgressCb)(uint8_t percent, void* context);

// Continues `crc` over the buffer: a chain of calls starting from 0 gives the CRC of the
// concatenation.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
// The CRC of an open file from its start, reporting progress after every whole 512-byte block
// when a callback is given.
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
