// DfuSe files (the ST extension of the USB DFU file format): the checks of the suffix, the
// prefix and the file CRC, and a walk over every element of every target, page by page, that
// hands each page-sized block to a caller-supplied task. All fields are little-endian. The
// file must be open for reading; the caller owns it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "toolbox/storage_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

// Does the work for one page-sized block; `page` is the flash page the block starts (wide
// enough for every page of a 4 MiB part).
typedef bool (*DfuPageTaskCb)(uint16_t page, const uint8_t* data, uint16_t length);
typedef void (*DfuPageTaskProgressCb)(uint8_t percent, void* context);
typedef bool (*DfuAddressValidationCb)(size_t address);

typedef struct {
    DfuPageTaskCb task_cb;
    DfuPageTaskProgressCb progress_cb;
    DfuAddressValidationCb address_cb; // null: every address is accepted
    void* context;                     // passed to progress_cb
} DfuUpdateTask;

typedef enum {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2,
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

// True when the CRC over the whole file, suffix included, leaves the DFU residue.
bool dfu_file_validate_crc(File* file, DfuPageTaskProgressCb progress_cb, void* context);
// The number of targets, or 0 when the prefix or the suffix is not acceptable.
uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* params);
// Runs the task over every element of the first `n_targets` targets, in file order.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets);

#ifdef __cplusplus
}
#endif
