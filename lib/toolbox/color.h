// A pixel colour as the displays' buffers hold it.
#pragma once

#include <stdint.h>

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a; // opacity, 255 opaque
} Color;
