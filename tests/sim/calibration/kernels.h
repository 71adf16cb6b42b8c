// Work of the kinds the image does (checksums, parsing, sorting, decompression, drawing, a
// protocol state machine), in plain C++ without library calls, so that the same source runs
// counted on the host and as Cortex-M33 code under QEMU. Each kernel returns a checksum of
// its result, which both sides print, so that the two runs are known to do the same work.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Prepares the kernels' inputs (not measured).
void calibration_prepare(void);

typedef uint32_t (*CalibrationKernel)(void);

typedef struct CalibrationEntry {
    const char* name; // also the kernel's function name
    CalibrationKernel run;
} CalibrationEntry;

extern const CalibrationEntry calibration_kernels[];
extern const unsigned calibration_kernel_count;

#ifdef __cplusplus
}
#endif
