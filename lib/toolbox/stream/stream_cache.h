// The buffered stream's cache: one block of up to 1024 bytes of a file with a cursor in it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_CACHE_SIZE 1024u

typedef struct StreamCache StreamCache;

StreamCache* stream_cache_alloc(void);
void stream_cache_free(StreamCache* cache);
void stream_cache_drop(StreamCache* cache);
bool stream_cache_at_end(StreamCache* cache);
size_t stream_cache_size(StreamCache* cache);
size_t stream_cache_pos(StreamCache* cache);
// Reads a block from the stream; the bytes read.
size_t stream_cache_fill(StreamCache* cache, Stream* stream);
// Writes the block to the stream and empties the cache whatever the outcome; true when all
// bytes were written.
bool stream_cache_flush(StreamCache* cache, Stream* stream);
size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size);
size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size);
// Moves the cursor within the block; the distance moved.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset);

#ifdef __cplusplus
}
#endif
