// The heatshrink encoder (host tools): sink plain bytes in, poll compressed bytes out, finish
// to flush the end of the stream. The output decodes with a decoder of the same sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "heatshrink_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HSER_SINK_OK,
    HSER_SINK_ERROR_NULL = -1,
    HSER_SINK_ERROR_MISUSE = -2, // sink after finish
} HSE_sink_res;

typedef enum {
    HSER_POLL_EMPTY, // nothing more to give until more input or finish
    HSER_POLL_MORE,  // the output buffer is full: poll again
    HSER_POLL_ERROR_NULL = -1,
    HSER_POLL_ERROR_MISUSE = -2,
} HSE_poll_res;

typedef enum {
    HSER_FINISH_DONE, // every byte is out
    HSER_FINISH_MORE, // poll again, then finish again
    HSER_FINISH_ERROR_NULL = -1,
} HSE_finish_res;

typedef struct heatshrink_encoder heatshrink_encoder;

// Null for sizes the format does not allow.
heatshrink_encoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_encoder_free(heatshrink_encoder* hse);
void heatshrink_encoder_reset(heatshrink_encoder* hse);

HSE_sink_res heatshrink_encoder_sink(heatshrink_encoder* hse, const uint8_t* in_buf, size_t size,
                                     size_t* input_size);
HSE_poll_res heatshrink_encoder_poll(heatshrink_encoder* hse, uint8_t* out_buf, size_t out_buf_size,
                                     size_t* output_size);
HSE_finish_res heatshrink_encoder_finish(heatshrink_encoder* hse);

#ifdef __cplusplus
}
#endif
