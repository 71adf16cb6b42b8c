// Decompressing streams: heatshrink or gzip input pulled through a read callback comes out as
// plain bytes with a position. Forward only: a seek decodes and discards up to the position,
// and a reset (with the source put back to the start of the compressed data) starts again.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
    CompressTypeMax = 2,
} CompressType;

typedef struct {
    uint16_t window_sz2;      // log2 of the window size
    uint16_t lookahead_sz2;   // log2 of the look-ahead size
    uint16_t input_buffer_sz; // bytes of compressed input buffered at a time
} CompressConfigHeatshrink;

// Fills `buffer` with up to `size` bytes of compressed input: the count, 0 at the end of the
// input, negative on error.
typedef ssize_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// Heatshrink needs a CompressConfigHeatshrink, gzip ignores `config`. Null when the decoder
// cannot be set up (sizes the heatshrink format does not allow, inflate not starting); the
// reason is logged.
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config,
                                                     CompressIoCallback read_cb,
                                                     void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);
// Heatshrink: exactly `size` bytes or -1. Gzip: up to `size` bytes (fewer only at the end of
// the stream, 0 after it) or -1.
ssize_t compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
// Forward to a decompressed position; a position behind the current one is a fatal check.
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
// Decompressed bytes delivered so far.
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
