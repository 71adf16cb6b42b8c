// Sizes shared by the heatshrink decoder and encoder. A stream is a sequence of bits, most
// significant bit of each byte first: a 1 flag bit is followed by one literal byte (8 bits), a
// 0 flag bit by a back-reference of window_sz2 bits (distance back into the output, minus 1)
// and lookahead_sz2 bits (length, minus 1). The last byte is padded with 0 bits.
#pragma once

#define HEATSHRINK_MIN_WINDOW_BITS 4
#define HEATSHRINK_MAX_WINDOW_BITS 15
#define HEATSHRINK_MIN_LOOKAHEAD_BITS 3

// True for a window and look-ahead pair the format allows (look-ahead shorter than the window).
#define HEATSHRINK_SIZES_VALID(window_sz2, lookahead_sz2)                                          \
    ((window_sz2) >= HEATSHRINK_MIN_WINDOW_BITS && (window_sz2) <= HEATSHRINK_MAX_WINDOW_BITS &&   \
     (lookahead_sz2) >= HEATSHRINK_MIN_LOOKAHEAD_BITS && (lookahead_sz2) < (window_sz2))
