// The heatshrink decoder: sink compressed bytes in, poll decompressed bytes out, finish to
// learn whether everything sunk has come out. Window and look-ahead sizes are given at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "heatshrink_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HSDR_SINK_OK,   // some input was accepted
    HSDR_SINK_FULL, // the input buffer is full: poll first
    HSDR_SINK_ERROR_NULL = -1,
} HSD_sink_res;

typedef enum {
    HSDR_POLL_EMPTY, // all input consumed: sink more
    HSDR_POLL_MORE,  // the output buffer is full: poll again
    HSDR_POLL_ERROR_NULL = -1,
    HSDR_POLL_ERROR_UNKNOWN = -2,
} HSD_poll_res;

typedef enum {
    HSDR_FINISH_DONE, // nothing left to decode
    HSDR_FINISH_MORE, // output is still pending: poll again
    HSDR_FINISH_ERROR_NULL = -1,
} HSD_finish_res;

typedef struct heatshrink_decoder heatshrink_decoder;

// Null for sizes the format does not allow or an input buffer of fewer than 2 bytes (a field
// of 15 bits may span 3 bytes, one of them already begun).
heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size,
                                             uint8_t expansion_buffer_sz2, uint8_t lookahead_sz2);
void heatshrink_decoder_free(heatshrink_decoder* hsd);
// Back to the start of a stream: no input buffered, an empty (all-zero) window.
void heatshrink_decoder_reset(heatshrink_decoder* hsd);

HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size,
                                     size_t* input_size);
HSD_poll_res heatshrink_decoder_poll(heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size,
                                     size_t* output_size);
HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd);

#ifdef __cplusplus
}
#endif
