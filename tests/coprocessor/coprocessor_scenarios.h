// The parameters of the co-processor updater's test image, as bytes at backup SRAM offset
// 0x100: which image, the first throttle, how many attempts (each at the next throttle, as the
// update worker makes them), the install time-out, and whether the file is missing.
#pragma once

#include <stdint.h>

struct CoprocessorRun {
    uint8_t stack_image;     // 1: the radio stack, 0: the firmware
    uint8_t first_throttle;  // the baud table index of the first attempt
    uint8_t attempts;        // up to this many attempts, stopping at the first success
    uint8_t install_timeout; // seconds
    uint8_t missing_file;    // 1: a path with no file behind it
};

// The images on the card.
#define COPROCESSOR_STACK_PATH "/ext/update/nwp.rps"
#define COPROCESSOR_FIRMWARE_PATH "/ext/update/fw.rps"
#define COPROCESSOR_MISSING_PATH "/ext/update/none.rps"
