/*
 * Keeps one block of a stream's bytes in memory with a cursor, so that small reads, writes and
 * seeks need not reach the stream each time. A caller either fills the block and moves through it,
 * or collects writes in it and flushes them. Bytes below data_size are valid, and the cursor stays
 * between 0 and data_size. Positioning the stream itself is left to the caller.
 */
#include "toolbox/stream/stream_cache.h"

#include <string.h>

#include "core/check.h"
#include "core/heap.h"

struct StreamCache {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size; // valid bytes in data
    size_t position;  // cursor within data
};

namespace {

StreamCache* checked(StreamCache* cache) {
    mavo_check(cache != nullptr);
    mavo_check(cache->position <= cache->data_size);
    return cache;
}

} // namespace

extern "C" {

StreamCache* stream_cache_alloc(void) {
    return static_cast<StreamCache*>(pvPortMalloc(sizeof(StreamCache)));
}

void stream_cache_free(StreamCache* cache) {
    mavo_check(cache != nullptr);
    vPortFree(cache);
}

void stream_cache_drop(StreamCache* cache) {
    checked(cache)->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache* cache) {
    return checked(cache)->position == cache->data_size;
}

size_t stream_cache_size(StreamCache* cache) {
    return checked(cache)->data_size;
}

size_t stream_cache_pos(StreamCache* cache) {
    return checked(cache)->position;
}

// Replaces whatever the block held, so writes collected in it must be flushed before this call.
size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    size_t n = stream_read(stream, checked(cache)->data, STREAM_CACHE_SIZE);
    cache->data_size = n;
    cache->position = 0;
    return n;
}

// Writes the block from its first byte, wherever the cursor stands. The block is emptied even
// after a short write, so a false result cannot be retried from the cache.
bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    size_t size = checked(cache)->data_size;
    size_t written = stream_write(stream, cache->data, size);
    cache->data_size = 0;
    cache->position = 0;
    return written == size;
}

size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size) {
    size_t available = checked(cache)->data_size - cache->position;
    size_t n = size < available ? size : available;
    memcpy(data, cache->data + cache->position, n);
    cache->position += n;
    return n;
}

size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size) {
    size_t room = STREAM_CACHE_SIZE - checked(cache)->position;
    size_t n = size < room ? size : room;
    memcpy(cache->data + cache->position, data, n);
    cache->position += n;
    // Overwriting valid bytes leaves data_size alone; only passing the old end extends it.
    if (cache->position > cache->data_size) {
        cache->data_size = cache->position;
    }
    return n;
}

// Clamps the move to the valid bytes and returns the part done: at position 10 of 100, -15 moves
// by -10 and +95 by 90.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    checked(cache);
    int32_t moved = 0;
    if (offset > 0) {
        int32_t room = int32_t(cache->data_size - cache->position);
        moved = offset < room ? offset : room;
    } else if (offset < 0) {
        int32_t back = -int32_t(cache->position);
        moved = offset > back ? offset : back;
    }
    // moved never takes the cursor below 0 or past data_size.
    cache->position =
        moved >= 0 ? cache->position + size_t(moved) : cache->position - size_t(-moved);
    return moved;
}

} // extern "C"
